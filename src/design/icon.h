// Icons: glyphs of the symbol fonts, reached by their ligature names ("check_circle").
#pragma once

#include <string>

#include "design/theme.h"
#include "gfx/layout.h"
#include "gfx/text.h"

namespace ombrix::design {

struct IconStyle {
  std::string name;  // ligature name
  float size = 24;   // dp
  bool filled = false;
  tokens::Color color;
  std::string description;  // accessibility description; may be empty
  gfx::Shaper* shaper = nullptr;

  // Draws the glyph centred in a square of Size dp and returns that square (baseline 0). The
  // glyph keeps its dp size whatever the user's text scaling.
  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};

// A 24 dp outlined icon in the on-surface colour.
IconStyle Icon(const Theme& th, std::string name);
// The variant the components use.
IconStyle Icon(const Theme& th, std::string name, bool filled, tokens::Color color, float size);

}  // namespace ombrix::design
