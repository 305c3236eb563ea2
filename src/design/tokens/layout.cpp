/*
 * Picks the gutter from the window width; 700 dp gives 24.
 */
#include "design/tokens/layout.h"

namespace ombrix::design::tokens {

Layout LayoutForWidth(float w) {
  float gutter = w >= 1200 ? 40 : w >= 840 ? 32 : w >= 600 ? 24 : 16;
  return {gutter, w};
}

}  // namespace ombrix::design::tokens
