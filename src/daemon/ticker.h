// A periodic tick on a fixed grid (start + k * period) for a loop that polls it.
#pragma once

#include <chrono>
#include <optional>

#include "base/clock.h"

namespace ombrix::daemon {

using base::SteadyTime;

class Ticker {
 public:
  // A period of zero or less never fires.
  Ticker(std::chrono::nanoseconds period, SteadyTime start)
      : period_(period), next_(start + period) {}

  // The grid time of the tick that fell due by `now`, or none. A loop that was busy for several
  // periods gets one tick (the latest one due) and the grid stays where it was, so a late
  // poll never shifts the ticks after it.
  std::optional<SteadyTime> Due(SteadyTime now) {
    if (!active() || now < next_) return std::nullopt;
    auto missed = (now - next_) / period_;
    SteadyTime due = next_ + missed * period_;
    next_ = due + period_;
    return due;
  }

  bool active() const { return period_ > std::chrono::nanoseconds::zero(); }
  SteadyTime next() const { return next_; }

 private:
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

}  // namespace ombrix::daemon
