// A D-Bus bus of the test's own: dbus-daemon on a socket in /tmp, for tests of code that talks
// to the desktop or the system over D-Bus, and for stand-ins of the services on it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reporting_child.h"

namespace ombrix::testing {

class SessionBus {
 public:
  SessionBus() = default;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // False when dbus-daemon is not installed or did not start; the address is known (and the
  // bus listens) once this returns true. `listen` is the address to listen on, as dbus-daemon
  // takes it: a socket path ("unix:path=…") outlives a change of network namespace.
  bool Start(const std::string& listen = "unix:tmpdir=/tmp") {
    const char* bin = "/usr/bin/dbus-daemon";
    if (access(bin, X_OK) != 0) return false;
    address_ = SpawnAndReadLine(
        [&](int fd) {
          return std::vector<std::string>{bin,
                                          "--session",
                                          "--nofork",
                                          "--nopidfile",
                                          "--print-address=" + std::to_string(fd),
                                          "--address=" + listen};
        },
        pid_);
    return !address_.empty();
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace ombrix::testing
