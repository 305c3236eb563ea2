// Clock: the times a component reads and waits for, behind one interface so that tests decide
// when time passes. SystemClock() is the machine's own.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/time.h"

namespace ombrix::base {

// A point on the monotonic clock, for intervals, schedules and tick grids.
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall-clock time, in the local zone.
  virtual Time Now() = 0;
  // The monotonic time.
  virtual SteadyTime Steady() = 0;
  // Waits until the monotonic time reaches `until` or `ctx` ends; true when `ctx` ended.
  virtual bool SleepUntil(const Context& ctx, SteadyTime until) = 0;

  bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
    return SleepUntil(ctx, Steady() + d);
  }
};

// The machine's clocks. Shared, and never destroyed.
const std::shared_ptr<Clock>& SystemClock();

}  // namespace ombrix::base
