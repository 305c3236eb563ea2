// Easing curves: cubic Bézier timing functions from (0, 0) to (1, 1), with the inner control
// points as in CSS cubic-bezier(X1, Y1, X2, Y2).
#pragma once

namespace ombrix::design::tokens {

struct Easing {
  float X1 = 0, Y1 = 0, X2 = 1, Y2 = 1;

  // The eased progress at time fraction t; exactly 0 for t <= 0 and 1 for t >= 1.
  // Allocates nothing.
  float Ease(float t) const;

  friend bool operator==(const Easing&, const Easing&) = default;
};

inline constexpr Easing EaseStandard{0.2f, 0, 0, 1};
inline constexpr Easing EaseAccelerate{0.3f, 0, 1, 1};
inline constexpr Easing EaseDecelerate{0, 0, 0, 1};
inline constexpr Easing EaseEmphasized{0.05f, 0.7f, 0.1f, 1};
inline constexpr Easing EaseLinear{0, 0, 1, 1};
inline constexpr Easing EaseInOut{0.4f, 0, 0.2f, 1};

}  // namespace ombrix::design::tokens
