// When the daemon tries again to connect after a network problem: at the first watch tick
// that finds it wanted, then after waits that double from one watch interval up to twelve.
// Waits are counted from the tick that started the attempt, so they land on the watch grid.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/clock.h"

namespace ombrix::daemon {

class RetrySchedule {
 public:
  explicit RetrySchedule(std::chrono::nanoseconds unit) : unit_(unit) {}

  // Whether an attempt is due at the watch tick `tick`.
  bool Due(base::SteadyTime tick) const { return tick >= next_; }
  // The attempt started at `tick` failed: the next waits twice as long as the last.
  void Failed(base::SteadyTime tick) {
    wait_ = std::clamp(wait_ * 2, unit_, unit_ * 12);
    next_ = tick + wait_;
  }
  // Connected, or no longer wanted: the next problem starts the schedule afresh.
  void Reset() {
    wait_ = {};
    next_ = {};
  }
  std::chrono::nanoseconds wait() const { return wait_; }

 private:
  std::chrono::nanoseconds unit_;
  std::chrono::nanoseconds wait_{};
  base::SteadyTime next_{};
};

}  // namespace ombrix::daemon
