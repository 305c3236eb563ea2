/*
 * Starts a program with pipes as its standard input and output, and wraps the parent's ends and
 * the process id in a LinuxChild. `mu_` covers only the race between Wait and Kill, so callers
 * must keep Write and CloseInput apart themselves. The destructor closes the pipes but neither
 * kills nor reaps the child; Wait has to be called for that process to be collected.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "engine/spawn.h"

extern char** environ;

namespace ombrix::engine {
namespace {

base::Error ErrnoError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

class LinuxChild : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~LinuxChild() override {
    CloseInput();
    if (out_ >= 0) close(out_);
  }

  base::Error Write(std::string_view data) override {
    if (in_ < 0) return base::Error::New("write to child: input closed");
    // A child that has gone away raises SIGPIPE; keep it from this thread and clear it.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    base::Error err;
    while (!data.empty()) {
      ssize_t n = ::write(in_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        if (e == EPIPE) {
          // The failed write left a SIGPIPE pending; it is taken here without waiting, because
          // restoring the old mask would otherwise deliver it.
          timespec zero{};
          sigtimedwait(&pipe, nullptr, &zero);
        }
        err = ErrnoError("write", e);
        break;
      }
      data.remove_prefix(size_t(n));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  void CloseInput() override {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(out_, buf, n);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) return ErrnoError("read", errno);
    }
  }

  int Wait() override {
    // Wait without reaping first, so Kill can never hit a recycled process id.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      // Kill tests the flag and signals under the same lock, so the flag must be set before
      // waitpid releases the process id: Kill then either finds the process unreaped or does
      // nothing.
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (!exited_) kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  int in_;
  const int out_;
  std::mutex mu_;
  bool exited_ = false;
};

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::string& exe, const std::vector<std::string>& args,
    const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of
  // in[1] would keep the child from seeing the end of its input. The dup2 copies at 0 and 1 stay
  // open.
  if (pipe2(in, O_CLOEXEC) < 0) return ErrnoError("pipe", errno);
  if (pipe2(out, O_CLOEXEC) < 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return ErrnoError("pipe", e);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Compares names only: with "A=2" in `env`, an inherited "A=1" is left out and the new entry is
  // added below.
  auto replaced = [&env](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& e : env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) envp.push_back(*e);
  }
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not search PATH for `exe`.
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: an open out[1] would keep Read from
  // reporting the end of output.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return base::Errorf("start {}: {}", exe, std::strerror(rc));
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(pid, in[1], out[0]));
}

}  // namespace ombrix::engine
