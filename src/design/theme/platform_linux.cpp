/*
 * Finds the configuration folder from the environment and creates owner-only folder chains, with
 * failures returned as base errors.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "design/theme/platform.h"

namespace ombrix::design::theme {

base::Result<std::filesystem::path> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
  return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

base::Error MakePrivateFolders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : dir) {
    // For /a/b this tries /, /a and /a/b in turn; folders that already exist keep their
    // permissions.
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return base::Errorf("mkdir {}: {}", at.string(), std::strerror(errno));
  }
  struct stat st {};
  // A plain file also gives EEXIST, so this check is what proves the last part is a folder. An
  // empty `dir` skips the loop and fails here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Errorf("mkdir {}: not a directory", dir.string());
  }
  return {};
}

}  // namespace ombrix::design::theme
