/*
 * Turns a theme text style and a string into a painted label. Label and Muted fill a LabelStyle,
 * callers may then adjust its fields, and Layout maps them onto the toolkit's label and shaper.
 */
#include "design/label.h"

#include <utility>

#include "design/fonts/fonts.h"

namespace ombrix::design {

std::string_view TypefaceOf(tokens::Family family) {
  switch (family) {
    case tokens::Family::kDisplay:
      return fonts::kTypefaceDisplay;
    case tokens::Family::kMono:
      return fonts::kTypefaceMono;
    default:
      return fonts::kTypefaceSans;
  }
}

LabelStyle Label(const Theme& th, const tokens::TextStyle& style, std::string text) {
  LabelStyle l;
  l.style = style;
  l.color = th.colors.on_surface;
  l.text = std::move(text);
  l.shaper = th.shaper.get();
  return l;
}

LabelStyle Muted(const Theme& th, const tokens::TextStyle& style, std::string text) {
  LabelStyle l = Label(th, style, std::move(text));
  l.color = th.colors.on_surface_variant;
  return l;
}

gfx::Dimensions LabelStyle::Layout(const gfx::Context& gtx) const {
  // Without a shaper nothing is painted and the label takes the smallest size allowed.
  if (shaper == nullptr) return {gtx.constraints.min, 0};
  gfx::Font font{std::string(TypefaceOf(style.family)), style.weight, gfx::FontStyle::kRegular};
  gfx::Label label;
  label.max_lines = max_lines;
  label.alignment = alignment;
  label.wrap = wrap;
  // The style's line height is a factor of its size: 16 with 1.5 gives 24.
  label.line_height = style.size * style.line_height;
  // Upper-cases a copy for drawing; the text field keeps its case.
  if (style.uppercase) {
    return label.Layout(gtx, *shaper, font, style.size, gfx::UpperCase(text, gtx.locale), color);
  }
  return label.Layout(gtx, *shaper, font, style.size, text, color);
}

}  // namespace ombrix::design
