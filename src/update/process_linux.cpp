/*
 * Starts programs through posix_spawnp and collects their exit status. Both public functions go
 * through one helper that sets up the child's descriptors and returns its pid, which the caller
 * must then wait for: one function blocks until the child ends, the other leaves the waiting to a
 * detached thread.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "update/process.h"

extern char** environ;

namespace ombrix::update {
namespace {

// The pointers lead into `items`, which must outlive them unchanged; the closing null is the end
// mark that posix_spawnp needs.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

base::Result<pid_t> Spawn(std::vector<std::string> argv, std::vector<std::string> env,
                          const char* out_path, int out_flags, bool new_session) {
  if (argv.empty()) return base::Error::New("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path, out_flags, 0600);
  // File actions run in the order they were added, so 2 becomes a copy of the descriptor just
  // opened as 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, and `pid` is meaningful only when that is 0.
  if (r != 0) return base::Errorf("start {}: {}", argv[0], std::strerror(r));
  return pid;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

base::Result<int> RunQuiet(const std::vector<std::string>& argv) {
  OMBRIX_ASSIGN_OR_RETURN(auto pid, Spawn(argv, Environment({}), "/dev/null", O_WRONLY, false));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait for {}: {}", argv[0], std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal is reported as a shell does it: SIGKILL (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

base::Error StartDetached(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment,
                          const std::filesystem::path& log) {
  auto pid = Spawn(argv, Environment(environment), log.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, true);
  if (!pid.ok()) return pid.error();
  // Reaped when it ends, so it leaves no zombie behind while this process lives.
  std::thread([p = *pid] {
    // Only an interrupted wait is repeated; any other failure ends the thread.
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ombrix::update
