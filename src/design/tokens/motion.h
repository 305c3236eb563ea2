// Easing curves: cubic Bézier timing functions from (0, 0) to (1, 1), with the inner control
// points as in CSS cubic-bezier(X1, Y1, X2, Y2).
#pragma once

namespace ombrix::design::tokens {

struct Easing {
  float x1 = 0, y1 = 0, x2 = 1, y2 = 1;

  // The eased progress at time fraction t; exactly 0 for t <= 0 and 1 for t >= 1.
  // Allocates nothing.
  float Ease(float t) const;

  friend bool operator==(const Easing&, const Easing&) = default;
};

inline constexpr Easing kEaseStandard{0.2f, 0, 0, 1};
inline constexpr Easing kEaseAccelerate{0.3f, 0, 1, 1};
inline constexpr Easing kEaseDecelerate{0, 0, 0, 1};
inline constexpr Easing kEaseEmphasized{0.05f, 0.7f, 0.1f, 1};
inline constexpr Easing kEaseLinear{0, 0, 1, 1};
inline constexpr Easing kEaseInOut{0.4f, 0, 0.2f, 1};

}  // namespace ombrix::design::tokens
