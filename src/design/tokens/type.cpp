#include "design/tokens/type.h"

#include <algorithm>

namespace ombrix::design::tokens {
namespace {

TextStyle Style(Family family, int weight, float size, float lineHeight, float tracking,
                bool uppercase = false) {
  return {family, weight, size, lineHeight, tracking, uppercase};
}

float Clamp(float x, float lo, float hi) { return std::max(lo, std::min(hi, x)); }

}  // namespace

TextStyle TextStyle::WithWeight(int weight) const {
  TextStyle s = *this;
  s.Weight = weight;
  return s;
}

TextStyle TextStyle::WithSize(float size) const {
  TextStyle s = *this;
  s.Size = size;
  return s;
}

TextStyle TextStyle::WithFamily(tokens::Family family) const {
  TextStyle s = *this;
  s.Family = family;
  return s;
}

Typography TypographyForWidth(float w) {
  constexpr Family D = Family::Display, S = Family::Sans, M = Family::Mono;
  return {
      .DisplayLg = Style(D, 600, Clamp(35.2f + 0.046f * w, 52, 64), 1.06f, -0.03f),
      .DisplayMd = Style(D, 600, Clamp(30.4f + 0.028f * w, 40, 52), 1.10f, -0.025f),
      .DisplaySm = Style(D, 600, Clamp(25.6f + 0.018f * w, 32, 40), 1.14f, -0.02f),
      .HeadlineLg = Style(D, 600, 32, 1.20f, -0.018f),
      .HeadlineMd = Style(D, 600, 28, 1.22f, -0.015f),
      .HeadlineSm = Style(D, 600, 24, 1.26f, -0.012f),
      .TitleLg = Style(S, 600, 22, 1.30f, -0.008f),
      .TitleMd = Style(S, 600, 16, 1.40f, 0),
      .TitleSm = Style(S, 600, 14, 1.43f, 0.006f),
      .BodyLg = Style(S, 400, 17, 1.60f, 0),
      .BodyMd = Style(S, 400, 15, 1.60f, 0.003f),
      .BodySm = Style(S, 400, 13, 1.54f, 0.01f),
      .LabelLg = Style(S, 600, 14, 1.30f, 0.01f),
      .LabelMd = Style(S, 600, 13, 1.30f, 0.02f),
      .LabelSm = Style(S, 600, 11, 1.30f, 0.06f, true),
      .Mono = Style(M, 400, 14, 1.50f, 0),
      .Overline = Style(M, 600, 11, 1.30f, 0.14f, true),
  };
}

}  // namespace ombrix::design::tokens
