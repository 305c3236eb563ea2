/*
 * Simulates a wall clock and a monotonic clock that share one mutex. A sleeper records its
 * deadline and a signal in a map, then blocks outside the lock. Advance and the end of the context
 * both fire that signal, and changes to the map notify AwaitSleepers so that it counts again.
 */
#include "manual_clock.h"

namespace ombrix::testing {

using namespace std::chrono_literals;

ManualClock::ManualClock(base::Time start) : wall_(start), steady_(base::SteadyTime() + 24h) {}

base::Time ManualClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

base::SteadyTime ManualClock::Steady() {
  std::lock_guard lock(mu_);
  return steady_;
}

bool ManualClock::SleepUntil(const base::Context& ctx, base::SteadyTime until) {
  base::Signal wake;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (until <= steady_) return ctx.Done();
    id = next_id_++;
    sleepers_.emplace(id, std::pair{until, wake});
  }
  changed_.notify_all();
  base::Signal ended = ctx.DoneSignal();
  uint64_t hook = ended.OnFire([wake]() mutable { wake.Fire(); });
  wake.Wait();
  ended.Remove(hook);
  {
    std::lock_guard lock(mu_);
    sleepers_.erase(id);
  }
  changed_.notify_all();
  return ctx.Done();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  steady_ += d;
  wall_ = wall_.Add(d);
  for (auto& [id, sleeper] : sleepers_) {
    if (sleeper.first <= steady_) sleeper.second.Fire();
  }
}

bool ManualClock::AwaitSleepers(size_t n) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, 10s, [&] {
    size_t ahead = 0;
    // A sleeper already woken but not yet erased has its time behind the clock, so it does not
    // count as waiting again.
    for (const auto& [id, sleeper] : sleepers_) ahead += sleeper.first > steady_ ? 1 : 0;
    return ahead >= n;
  });
}

}  // namespace ombrix::testing
