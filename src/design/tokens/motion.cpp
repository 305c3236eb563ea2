/*
 * Eases a time fraction by solving x(u) = t for the curve parameter u and returning y(u). Newton's
 * method runs first; bisection takes over when it does not settle.
 */
#include "design/tokens/motion.h"

#include <cmath>

namespace ombrix::design::tokens {
namespace {

// One coordinate of the curve at parameter u, given its two inner control values.
float Bezier(float u, float p1, float p2) {
  float v = 1 - u;
  return 3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u;
}

float BezierSlope(float u, float p1, float p2) {
  float v = 1 - u;
  return 3 * v * v * p1 + 6 * v * u * (p2 - p1) + 3 * u * u * (1 - p2);
}

}  // namespace

float Easing::Ease(float t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  if (*this == kEaseLinear) return t;

  float u = t;
  for (int i = 0; i < 8; ++i) {
    float x = Bezier(u, x1, x2);
    if (std::fabs(x - t) < 1e-5f) return Bezier(u, y1, y2);
    float slope = BezierSlope(u, x1, x2);
    // Dividing by a nearly zero slope would throw u far off the curve.
    if (std::fabs(slope) < 1e-6f) break;
    u -= (x - t) / slope;
  }

  // With x1 and x2 in 0..1, x rises with u, so halving closes in on the root.
  float lo = 0, hi = 1;
  u = t;
  for (int i = 0; i < 30; ++i) {
    if (Bezier(u, x1, x2) < t) {
      lo = u;
    } else {
      hi = u;
    }
    u = (lo + hi) / 2;
  }
  return Bezier(u, y1, y2);
}

}  // namespace ombrix::design::tokens
