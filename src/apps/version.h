// Version numbers of the release feed: MAJOR.MINOR.PATCH, each part 0 to 999.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace ombrix::apps {

// MAJOR × 1,000,000 + MINOR × 1,000 + PATCH, from "1.2.3" or "v1.2.3" (blanks around it are
// ignored). Parts must be decimal without a leading zero.
base::Result<int64_t> VersionCode(std::string_view version);

}  // namespace ombrix::apps
