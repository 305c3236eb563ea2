// Motion: one animated value driven by the frame time, keyed sets of them, and the phase of a
// repeating animation. Nothing here starts timers: a running animation asks for the next frame
// and advances when it is drawn, so a settled screen asks for nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "design/tokens/motion.h"
#include "gfx/context.h"

namespace ombrix::design {

using Duration = std::chrono::nanoseconds;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

class Tween {
 public:
  // Moves toward `target` over `dur` with `ease` and returns the current value. The first call
  // returns the target at once; a new target mid-way starts from the current value.
  float Animate(const gfx::Context& gtx, float target, Duration dur, tokens::Easing ease);
  // Toward 1 when `on`, else toward 0.
  float On(const gfx::Context& gtx, bool on, Duration dur, tokens::Easing ease) {
    return Animate(gtx, on ? 1.0f : 0.0f, dur, ease);
  }

  float value() const { return cur_; }
  float target() const { return to_; }
  bool initialized() const { return init_; }
  // Forgets the value: the next Animate starts at its target.
  void Reset() { init_ = false; }

 private:
  float from_ = 0, to_ = 0, cur_ = 0;
  gfx::Time start_;
  Duration dur_{};
  tokens::Easing ease_;
  bool init_ = false;
};

// Tweens by key, created on first use.
class Tweens {
 public:
  Tween& Get(std::string_view key);

 private:
  std::map<std::string, Tween, std::less<>> tweens_;
};

struct LoopPhase {
  int64_t periods = 0;  // whole periods since the Unix epoch
  float phase = 0;      // 0 <= phase < 1 within the current period
};

// The frame time's place in a repeating period; asks for another frame.
LoopPhase Loop(const gfx::Context& gtx, Duration period);

}  // namespace ombrix::design
