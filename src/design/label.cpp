#include "design/label.h"

#include <utility>

#include "design/fonts/fonts.h"

namespace ombrix::design {

std::string_view TypefaceOf(tokens::Family family) {
  switch (family) {
    case tokens::Family::Display:
      return fonts::TypefaceDisplay;
    case tokens::Family::Mono:
      return fonts::TypefaceMono;
    default:
      return fonts::TypefaceSans;
  }
}

LabelStyle Label(const Theme& th, const tokens::TextStyle& style, std::string text) {
  LabelStyle l;
  l.Style = style;
  l.Color = th.Colors.OnSurface;
  l.Text = std::move(text);
  l.shaper = th.Shaper.get();
  return l;
}

LabelStyle Muted(const Theme& th, const tokens::TextStyle& style, std::string text) {
  LabelStyle l = Label(th, style, std::move(text));
  l.Color = th.Colors.OnSurfaceVariant;
  return l;
}

gfx::Dimensions LabelStyle::Layout(const gfx::Context& gtx) const {
  if (shaper == nullptr) return {gtx.constraints.min, 0};
  gfx::Font font{std::string(TypefaceOf(Style.Family)), Style.Weight, gfx::FontStyle::Regular};
  gfx::Label label;
  label.max_lines = MaxLines;
  label.alignment = Alignment;
  label.wrap = Wrap;
  label.line_height = Style.Size * Style.LineHeight;
  if (Style.Uppercase) {
    return label.Layout(gtx, *shaper, font, Style.Size, gfx::UpperCase(Text, gtx.locale), Color);
  }
  return label.Layout(gtx, *shaper, font, Style.Size, Text, Color);
}

}  // namespace ombrix::design
