/*
 * Draws an icon by shaping its ligature name as one line of text in a symbol font and centring the
 * result in a square. The Icon functions fill the style from the theme; Layout reports the square,
 * whatever size the glyph turns out to have.
 */
#include "design/icon.h"

#include <utility>

#include "design/fonts/fonts.h"
#include "gfx/ops.h"

namespace ombrix::design {

IconStyle Icon(const Theme& th, std::string name) {
  return Icon(th, std::move(name), false, th.colors.on_surface, 24);
}

IconStyle Icon(const Theme& th, std::string name, bool filled, tokens::Color color, float size) {
  IconStyle s;
  s.name = std::move(name);
  s.size = size;
  s.filled = filled;
  s.color = color;
  s.shaper = th.shaper.get();
  return s;
}

gfx::Dimensions IconStyle::Layout(const gfx::Context& gtx) const {
  int m = gtx.Dp(size);
  gfx::Size box{m, m};
  // With no op list the call only measures.
  if (gtx.ops == nullptr) return {box, 0};
  gfx::Ops& ops = *gtx.ops;

  // Comes before the name check, so an icon without a name or shaper still carries its
  // description.
  if (!description.empty()) {
    auto area = gfx::PushArea(ops, gfx::RectF::FromSize(box));
    gfx::Semantic semantic;
    semantic.description = description;
    gfx::AddSemantic(ops, std::move(semantic));
  }
  if (name.empty() || shaper == nullptr) return {box, 0};

  const gfx::Metric& metric = gtx.metric;
  // Cancels the user's text scale: 24 dp at 2 px per dp and 3 px per sp gives 16 sp, which is 48
  // px again.
  float text_size = metric.px_per_sp == 0 ? size : size * metric.px_per_dp / metric.px_per_sp;
  gfx::Font font{std::string(filled ? fonts::kTypefaceSymbolsFilled : fonts::kTypefaceSymbols), 400,
                 gfx::FontStyle::kRegular};
  gfx::Label glyph;
  glyph.max_lines = 1;
  glyph.wrap = gfx::Wrap::kNone;
  glyph.line_height = text_size;

  gfx::Context inner = gtx.WithConstraints(gfx::Constraints::Loose({16 * m, 2 * m}));
  gfx::Macro macro = gfx::Record(ops);
  gfx::Dimensions dims = glyph.Layout(inner, *shaper, font, text_size, name, color);
  gfx::CallOp call = macro.Stop();

  // The offset turns negative for a glyph larger than the box, which keeps the overhang even on
  // both sides.
  auto offset = gfx::PushOffset(ops, gfx::Point{(m - dims.size.w) / 2, (m - dims.size.h) / 2});
  call.Add(ops);
  return {box, 0};
}

}  // namespace ombrix::design
