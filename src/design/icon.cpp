#include "design/icon.h"

#include <utility>

#include "design/fonts/fonts.h"
#include "gfx/ops.h"

namespace ombrix::design {

IconStyle Icon(const Theme& th, std::string name) {
  return icon(th, std::move(name), false, th.Colors.OnSurface, 24);
}

IconStyle icon(const Theme& th, std::string name, bool filled, tokens::Color color, float size) {
  IconStyle s;
  s.Name = std::move(name);
  s.Size = size;
  s.Filled = filled;
  s.Color = color;
  s.shaper = th.Shaper.get();
  return s;
}

gfx::Dimensions IconStyle::Layout(const gfx::Context& gtx) const {
  int m = gtx.Dp(Size);
  gfx::Size box{m, m};
  if (gtx.ops == nullptr) return {box, 0};
  gfx::Ops& ops = *gtx.ops;

  if (!Description.empty()) {
    auto area = gfx::PushArea(ops, gfx::RectF::FromSize(box));
    gfx::Semantic semantic;
    semantic.description = Description;
    gfx::AddSemantic(ops, std::move(semantic));
  }
  if (Name.empty() || shaper == nullptr) return {box, 0};

  const gfx::Metric& metric = gtx.metric;
  float size = metric.px_per_sp == 0 ? Size : Size * metric.px_per_dp / metric.px_per_sp;
  gfx::Font font{std::string(Filled ? fonts::TypefaceSymbolsFilled : fonts::TypefaceSymbols), 400,
                 gfx::FontStyle::Regular};
  gfx::Label glyph;
  glyph.max_lines = 1;
  glyph.wrap = gfx::Wrap::None;
  glyph.line_height = size;

  gfx::Context inner = gtx.WithConstraints(gfx::Constraints::Loose({16 * m, 2 * m}));
  gfx::Macro macro = gfx::Record(ops);
  gfx::Dimensions dims = glyph.Layout(inner, *shaper, font, size, Name, Color);
  gfx::CallOp call = macro.Stop();

  auto offset = gfx::PushOffset(ops, gfx::Point{(m - dims.size.w) / 2, (m - dims.size.h) / 2});
  call.Add(ops);
  return {box, 0};
}

}  // namespace ombrix::design
