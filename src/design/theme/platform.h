// What the theme needs of the operating system: the user configuration folder, owner-only
// folders, and the system's dark-mode setting.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace ombrix::design::theme {

// The user configuration folder ($XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config), or why there is none.
base::Result<std::filesystem::path> UserConfigDir();

// Creates `dir` and its missing parents, each new one accessible to the owner only.
base::Error MakePrivateFolders(const std::filesystem::path& dir);

// Reads the system's dark-mode setting now; false when it cannot be read.
bool ReadSystemDark();

}  // namespace ombrix::design::theme
