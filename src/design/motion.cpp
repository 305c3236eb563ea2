/*
 * Computes animated values from the frame time alone. A tween moves when its caller draws it, and
 * Invalidate requests another frame while it is still short of its target.
 */
#include "design/motion.h"

namespace ombrix::design {

float Tween::Animate(const gfx::Context& gtx, float target, Duration dur, tokens::Easing ease) {
  if (!init_) {
    init_ = true;
    from_ = to_ = cur_ = target;
    return cur_;
  }
  // Only a changed target restarts the clock; a different duration or easing for the same target
  // is ignored.
  if (target != to_) {
    from_ = cur_;
    to_ = target;
    start_ = gtx.now;
    dur_ = dur;
    ease_ = ease;
  }
  if (cur_ == to_) return cur_;
  if (dur_.count() > 0) {
    double p = double((gtx.now - start_).count()) / double(dur_.count());
    if (p >= 1) {
      cur_ = to_;
    } else {
      cur_ = from_ + (to_ - from_) * ease_.Ease(float(p < 0 ? 0 : p));
      gtx.Invalidate();
      return cur_;
    }
  }
  // Reached with a zero or negative duration: the value jumps and no further frame is requested.
  cur_ = to_;
  return cur_;
}

Tween& Tweens::Get(std::string_view key) {
  auto it = tweens_.find(key);
  if (it == tweens_.end()) it = tweens_.emplace(std::string(key), Tween{}).first;
  // The reference stays valid while other keys are added, since std::map does not move its nodes.
  return it->second;
}

LoopPhase Loop(const gfx::Context& gtx, Duration period) {
  gtx.Invalidate();
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(gtx.now.time_since_epoch()).count();
  int64_t per = period.count() > 0 ? period.count() : 1;
  int64_t rem = ns % per;
  if (rem < 0) rem += per;
  return {ns / per, float(double(rem) / double(per))};
}

}  // namespace ombrix::design
