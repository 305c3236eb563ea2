/*
 * Builds the type scale for a window width and derives variants of single styles. The display
 * sizes grow linearly with the width between a floor and a ceiling, while the other styles are
 * fixed. The With methods change a copy and leave the original as it was.
 */
#include "design/tokens/type.h"

#include <algorithm>

namespace ombrix::design::tokens {
namespace {

TextStyle Style(Family family, int weight, float size, float line_height, float tracking,
                bool uppercase = false) {
  return {family, weight, size, line_height, tracking, uppercase};
}

float Clamp(float x, float lo, float hi) { return std::max(lo, std::min(hi, x)); }

}  // namespace

TextStyle TextStyle::WithWeight(int weight) const {
  TextStyle s = *this;
  s.weight = weight;
  return s;
}

TextStyle TextStyle::WithSize(float size) const {
  TextStyle s = *this;
  s.size = size;
  return s;
}

TextStyle TextStyle::WithFamily(tokens::Family family) const {
  TextStyle s = *this;
  s.family = family;
  return s;
}

Typography TypographyForWidth(float w) {
  constexpr Family D = Family::kDisplay, S = Family::kSans, M = Family::kMono;
  // For display_lg, 300 dp gives 35.2 + 13.8 = 49, raised to 52; 400 dp gives 53.6; from about 627
  // dp the size stays at 64. The initializers must keep the order in which Typography declares its
  // members.
  return {
      .display_lg = Style(D, 600, Clamp(35.2f + 0.046f * w, 52, 64), 1.06f, -0.03f),
      .display_md = Style(D, 600, Clamp(30.4f + 0.028f * w, 40, 52), 1.10f, -0.025f),
      .display_sm = Style(D, 600, Clamp(25.6f + 0.018f * w, 32, 40), 1.14f, -0.02f),
      .headline_lg = Style(D, 600, 32, 1.20f, -0.018f),
      .headline_md = Style(D, 600, 28, 1.22f, -0.015f),
      .headline_sm = Style(D, 600, 24, 1.26f, -0.012f),
      .title_lg = Style(S, 600, 22, 1.30f, -0.008f),
      .title_md = Style(S, 600, 16, 1.40f, 0),
      .title_sm = Style(S, 600, 14, 1.43f, 0.006f),
      .body_lg = Style(S, 400, 17, 1.60f, 0),
      .body_md = Style(S, 400, 15, 1.60f, 0.003f),
      .body_sm = Style(S, 400, 13, 1.54f, 0.01f),
      .label_lg = Style(S, 600, 14, 1.30f, 0.01f),
      .label_md = Style(S, 600, 13, 1.30f, 0.02f),
      .label_sm = Style(S, 600, 11, 1.30f, 0.06f, true),
      .mono = Style(M, 400, 14, 1.50f, 0),
      .overline = Style(M, 600, 11, 1.30f, 0.14f, true),
  };
}

}  // namespace ombrix::design::tokens
