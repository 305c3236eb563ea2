// The service's systemd unit: its name and the unit file that points at a given program.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::winsvc {

inline constexpr const char* kUnitName = "ombrix-connect.service";

// The unit file with ExecStart set to `binary`, quoted for systemd when it needs to be.
// Fails for a path that is not absolute or holds control characters.
base::Result<std::string> UnitFile(std::string_view binary);

// `path` as one word of a systemd command line: "%" and "$" doubled, and in double quotes
// with "\" and '"' escaped when it holds blanks, quotes or backslashes.
std::string QuoteExecPath(std::string_view path);

}  // namespace ombrix::winsvc
