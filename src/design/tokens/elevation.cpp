/*
 * Keeps one constant shadow table per scheme and hands out a level's shadows as a view. Each table
 * is built on the first call of its function and then shared by later callers.
 */
#include "design/tokens/elevation.h"

namespace ombrix::design::tokens {

// The span points into this object's own vector, so it must not outlive the Elevation.
std::span<const Shadow> Elevation::Level(int n) const {
  if (n < 0 || n >= int(levels.size())) return {};
  return levels[size_t(n)];
}

// Both tables share the geometry; only the opacities differ.
const Elevation& LightElevation() {
  static const Elevation table{{{
      {},
      {{1, 2, 0, 0.06f}, {1, 3, 1, 0.05f}},
      {{1, 2, 0, 0.07f}, {2, 6, 2, 0.06f}},
      {{4, 8, 3, 0.06f}, {1, 3, 0, 0.09f}},
      {{6, 10, 4, 0.07f}, {2, 3, 0, 0.09f}},
      {{8, 12, 6, 0.08f}, {4, 4, 0, 0.10f}},
  }}};
  return table;
}

const Elevation& DarkElevation() {
  static const Elevation table{{{
      {},
      {{1, 2, 0, 0.30f}, {1, 3, 1, 0.22f}},
      {{1, 2, 0, 0.34f}, {2, 6, 2, 0.24f}},
      {{4, 8, 3, 0.26f}, {1, 3, 0, 0.38f}},
      {{6, 10, 4, 0.28f}, {2, 3, 0, 0.38f}},
      {{8, 12, 6, 0.30f}, {4, 4, 0, 0.40f}},
  }}};
  return table;
}

}  // namespace ombrix::design::tokens
