// A D-Bus session bus of the test's own: dbus-daemon on a socket in a fresh temporary folder,
// for tests of code that talks to the desktop over D-Bus.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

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
  // bus listens) once this returns true.
  bool Start() {
    const char* bin = "/usr/bin/dbus-daemon";
    if (access(bin, X_OK) != 0) return false;
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> args = {bin,
                                     "--session",
                                     "--nofork",
                                     "--nopidfile",
                                     "--print-address=" + std::to_string(fds[1]),
                                     "--address=unix:tmpdir=/tmp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
    return !address_.empty();
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace ombrix::testing
