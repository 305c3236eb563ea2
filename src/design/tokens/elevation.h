// Elevation: the shadows under raised surfaces, one table for light and one for dark schemes.
#pragma once

#include <array>
#include <span>
#include <vector>

namespace ombrix::design::tokens {

struct Shadow {
  float y = 0;       // dp, downward offset
  float blur = 0;    // dp
  float spread = 0;  // dp
  float alpha = 0;   // total opacity, 0..1
  friend bool operator==(const Shadow&, const Shadow&) = default;
};

struct Elevation {
  std::array<std::vector<Shadow>, 6> levels;  // level 0 is empty

  // The shadows of level n; empty outside 0..5.
  std::span<const Shadow> Level(int n) const;
};

const Elevation& LightElevation();
const Elevation& DarkElevation();

}  // namespace ombrix::design::tokens
