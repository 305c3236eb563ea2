// Corner shapes.
#pragma once

namespace ombrix::design::tokens {

// Corner radii in dp, clockwise from the top left.
struct Corners {
  float top_left = 0;
  float top_right = 0;
  float bottom_right = 0;
  float bottom_left = 0;
  friend bool operator==(const Corners&, const Corners&) = default;
};

// All four corners `radius` dp.
constexpr Corners Round(float radius) { return {radius, radius, radius, radius}; }

// Pills and circles: drawing clamps the radius to half the shorter side.
inline constexpr Corners kShapeFull = Round(9999);
// Buttons and cards with a beak: the bottom-left corner is tighter.
inline constexpr Corners kShapeBeak{20, 20, 20, 4};
inline constexpr Corners kShapeBeakLarge{28, 28, 28, 8};

}  // namespace ombrix::design::tokens
