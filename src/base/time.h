// Wall-clock times with a zone offset, formatted and parsed as RFC 3339. A default Time is the
// zero time (the "unset" value of records).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::base {

class Time {
 public:
  using Point = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;
  // A point in time shown in the given zone offset (seconds east of UTC).
  Time(Point utc, int32_t offset_seconds) : utc_(utc), offset_(offset_seconds), set_(true) {}

  static Time Now();               // local zone
  static Time FromUTC(Point utc);  // offset 0
  static Time Local(Point utc);    // the machine's offset at that moment

  bool IsZero() const { return !set_; }
  Point utc() const { return utc_; }
  int32_t offset() const { return offset_; }
  Time Add(std::chrono::nanoseconds d) const { return Time(utc_ + d, offset_); }

  // "2006-01-02T15:04:05.999999999Z07:00": fractional seconds without trailing zeros, left
  // out when whole; "Z" for offset 0. The zero time formats as "0001-01-01T00:00:00Z".
  std::string RFC3339() const;
  // Always three fractional digits ("2006-01-02T15:04:05.000Z07:00"), for log lines.
  std::string RFC3339Millis() const;

  // Parses RFC 3339 with an optional fraction of up to nine digits and "Z" or ±hh:mm.
  static Result<Time> Parse(std::string_view text);

  // Same instant (offsets may differ).
  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && a.utc_ == b.utc_;
  }
  friend auto operator<=>(const Time& a, const Time& b) { return a.utc_ <=> b.utc_; }

 private:
  Point utc_{};
  int32_t offset_ = 0;
  bool set_ = false;
};

}  // namespace ombrix::base
