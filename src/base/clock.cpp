#include "base/clock.h"

namespace ombrix::base {

namespace {

class System : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Context& ctx, SteadyTime until) override {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return ctx.Done();
    return ctx.SleepFor(left);
  }
};

}  // namespace

const std::shared_ptr<Clock>& SystemClock() {
  static const auto& clock = *new std::shared_ptr<Clock>(std::make_shared<System>());
  return clock;
}

}  // namespace ombrix::base
