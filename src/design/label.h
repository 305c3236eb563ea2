// Text labels in the theme's type scale.
#pragma once

#include <string>

#include "design/theme.h"
#include "gfx/layout.h"
#include "gfx/text.h"

namespace ombrix::design {

struct LabelStyle {
  tokens::TextStyle style;
  tokens::Color color;
  std::string text;
  int max_lines = 0;  // 0 = unlimited
  gfx::TextAlign alignment = gfx::TextAlign::kStart;
  gfx::Wrap wrap = gfx::Wrap::kWords;
  gfx::Shaper* shaper = nullptr;

  // Lays the text out and paints it; returns the size and the baseline. Upper-cases the text
  // first when the style asks for it; letter spacing is not applied.
  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};

// A label in the on-surface colour.
LabelStyle Label(const Theme& th, const tokens::TextStyle& style, std::string text);
// A label in the muted on-surface-variant colour.
LabelStyle Muted(const Theme& th, const tokens::TextStyle& style, std::string text);

// The typeface a family is drawn in.
std::string_view TypefaceOf(tokens::Family family);

}  // namespace ombrix::design
