// A clock that moves only when the test says so. Sleepers wake when Advance takes the clock
// past their time, or when their context ends; AwaitSleepers tells the test that the code it
// drives has come back to wait, so the test never guesses how long that takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/signal.h"

namespace ombrix::testing {

class ManualClock : public base::Clock {
 public:
  // Starts at `start` on the wall clock and a day past the monotonic clock's epoch, so that a
  // default time point is always in the past.
  explicit ManualClock(base::Time start = base::Time::FromUTC(
                           base::Time::Point(std::chrono::seconds(1'800'000'000))));

  base::Time Now() override;
  base::SteadyTime Steady() override;
  bool SleepUntil(const base::Context& ctx, base::SteadyTime until) override;

  // Moves both clocks on and wakes every sleeper whose time has come.
  void Advance(std::chrono::nanoseconds d);
  // Waits, for at most 10 seconds of real time, until `n` sleepers wait for a time still
  // ahead; false when they never do.
  bool AwaitSleepers(size_t n);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  base::Time wall_;
  base::SteadyTime steady_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::pair<base::SteadyTime, base::Signal>> sleepers_;
};

}  // namespace ombrix::testing
