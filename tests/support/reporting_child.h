// Starting a server program that reports where it listens on a pipe once it is ready
// (dbus-daemon's --print-address, Xvfb's -displayfd).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace ombrix::testing {

// Starts the program `args(fd)` gives (its path first), with its output to /dev/null and the
// write end of a pipe as descriptor `fd`, and waits for the first line the program writes
// there. `pid` is the child's, or -1 when it could not start; the line is empty when the
// program ended or closed the pipe without writing one.
inline std::string SpawnAndReadLine(const std::function<std::vector<std::string>(int fd)>& args,
                                    pid_t& pid) {
  pid = -1;
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::vector<std::string> words = args(fds[1]);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) pid = -1;
  std::string line;
  char c;
  while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  return line;
}

}  // namespace ombrix::testing
