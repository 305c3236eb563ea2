// A private X server for tests that open real windows.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reporting_child.h"

namespace ombrix::gfx::testing {

inline std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A private X server on a display number of its own.
class Xvfb {
 public:
  // Xvfb chooses a free display number itself and writes it to a pipe (-displayfd), so tests
  // running at the same time never share or kill each other's server.
  bool Start() {
    std::string bin = FindProgram("Xvfb");
    if (bin.empty()) return false;
    std::string number = ombrix::testing::SpawnAndReadLine(
        [&](int fd) {
          return std::vector<std::string>{bin,         "-displayfd", std::to_string(fd),
                                          "-screen",   "0",          "1280x1024x24",
                                          "-nolisten", "tcp",        "-dpi",
                                          "96"};
        },
        pid_);
    if (number.empty()) {
      Stop();
      return false;
    }
    display_ = ":" + number;
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~Xvfb() { Stop(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace ombrix::gfx::testing
