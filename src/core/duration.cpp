/*
 * Parses a duration by summing number and unit pairs as floating-point nanoseconds: 1h30m gives
 * 3600e9 + 30 * 60e9 = 5.4e12. Units may come in any order and may repeat.
 */
#include "core/duration.h"

#include <cctype>
#include <string>

#include "base/quote.h"

namespace ombrix::core {

namespace {

// Nanoseconds per unit, or 0 for an unknown unit.
double UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "µs") return 1e3;
  if (unit == "ms") return 1e6;
  if (unit == "s") return 1e9;
  if (unit == "m") return 60e9;
  if (unit == "h") return 3600e9;
  return 0;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return base::Errorf("invalid duration {}", base::QuoteAbbreviated(text)); };
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad();
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
      ++i;
    }
    // A sign, a space or a leading unit ends here, so negative durations are refused.
    if (i == start) return bad();
    double value = 0;
    try {
      value = std::stod(std::string(text.substr(start, i - start)));
    } catch (...) {
      return bad();
    }
    start = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) &&
           text[i] != '.') {
      ++i;
    }
    double unit = UnitNanos(text.substr(start, i - start));
    // A number without a unit yields an empty unit and fails here; the bare text 0 was accepted
    // earlier.
    if (unit == 0) return bad();
    total += value * unit;
  }
  // Bounds the sum at about 31.7 years, well below the int64_t limit near 9.2e18, so the cast
  // cannot overflow.
  if (total > 1e18) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace ombrix::core
