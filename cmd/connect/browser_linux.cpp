/*
 * Finds out whether a desktop browser can be opened and starts it as a separate process through
 * xdg-open. The check looks at the display variables and searches PATH; the start detaches the
 * child from the terminal and leaves a background thread to collect it.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "browser.h"

extern char** environ;

namespace ombrix::connect {
namespace {

constexpr const char* kOpener = "xdg-open";

// A variable that is set but empty counts as unset.
bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool OnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view dirs(path);
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    // The last directory has no colon after it. Without this break, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

bool CanOpenBrowser() { return (Set("DISPLAY") || Set("WAYLAND_DISPLAY")) && OnPath(kOpener); }

bool OpenBrowser(const std::string& url) {
  // The opener takes a leading "-" as an option; only web addresses are handed over.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = kOpener;
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, kOpener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // True means only that the process started; its exit status is not looked at.
  if (rc != 0) return false;
  // Some openers stay until the browser closes; reap it whenever it ends.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace ombrix::connect
