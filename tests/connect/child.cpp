#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ombrix::connect::testing {

using Clock = std::chrono::steady_clock;

Child::Child(const std::vector<std::string>& args, const std::string& socket) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") ||
        kv.starts_with("OMBRIX_CONNECT_PIPE=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("OMBRIX_CONNECT_PIPE=" + socket);
  std::vector<std::string> argv_text = {CONNECT_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  int rc = posix_spawn(&pid_, CONNECT_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::Pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open = (out_fd_ >= 0) + (err_fd_ >= 0);
  if (open == 0) return false;
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  std::pair<int*, std::string*> streams[2] = {{&out_fd_, &out_}, {&err_fd_, &err_}};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      streams[i].second->append(buf, static_cast<size_t>(n));
    } else {
      ::close(*streams[i].first);
      *streams[i].first = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    size_t nl = out_.find('\n', taken_);
    if (nl != std::string::npos) {
      std::string line = out_.substr(taken_, nl - taken_);
      taken_ = nl + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    Pump(left);
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

Outcome Child::Finish(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  bool hung = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      hung = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    if (!Pump(left)) break;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  Outcome o;
  o.code = hung                  ? -1
           : WIFEXITED(status)   ? WEXITSTATUS(status)
           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                 : -1;
  o.out = out_.substr(taken_);
  o.err = err_;
  return o;
}

Outcome RunConnect(const std::vector<std::string>& args, const std::string& socket) {
  Child child(args, socket);
  return child.Finish();
}

}  // namespace ombrix::connect::testing
