// Starting programs without a shell: argv[0] is looked up in PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace ombrix::update {

// Runs the program with its output discarded and returns its exit status.
base::Result<int> RunQuiet(const std::vector<std::string>& argv);

// Starts the program in a new session with `environment` added to this process's own,
// its output appended to `log`, and does not wait for it.
base::Error StartDetached(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment,
                          const std::filesystem::path& log);

}  // namespace ombrix::update
