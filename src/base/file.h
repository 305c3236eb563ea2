// Files: whole-file reads and atomic replacement.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::base {

// The failure ReadFile gives for a missing file, recognisable with Is().
extern const Error& ErrNotExist;

// Creates `dir` and any missing parents with `mode`; existing folders are left as they are.
Error MakeDirs(const std::filesystem::path& dir, mode_t mode);

Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces `path` with `data` in one step: the bytes go to a new file named `temp_prefix`
// followed by random characters in the same folder, are flushed to disk, get `mode`, the file
// is renamed over `path`, and the folder is flushed so the rename lasts. The temporary file is
// removed on every way out, so a failure before the rename leaves the old file as it was. A
// failure to flush the folder is returned although the new file is already in place. The
// folder must exist.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                      std::string_view temp_prefix = ".tmp-");

}  // namespace ombrix::base
