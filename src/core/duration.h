// Durations written the way the configuration dialect writes them: a sequence of decimal
// numbers with units, "300ms", "10s", "1m", "1h30m", "1.5s" (units ns, us, ms, s, m, h).
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace ombrix::core {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace ombrix::core
