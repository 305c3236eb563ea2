/*
 * Arranges widgets mostly by recording a child, measuring it and only then placing it, so that
 * fills and positions can depend on its size. Float gaps and tile sizes are dp, while constraints
 * and results are pixels. A minimum width equal to the maximum makes a child fill its space; a
 * zero minimum lets it keep its own width. Section builds on RowOf and Stack, ColumnsWeighted on
 * Stack, and Mark on Tile.
 */
#include "ui/layout.h"

#include <algorithm>

#include "design/container.h"
#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"

namespace ombrix::ui {

namespace tk = design::tokens;

void FillShape(const Context& gtx, gfx::Size size, gfx::Color color, tk::Corners c) {
  design::Fill(gtx, size, color, c);
}

// Both numbers are pixels, and the offset applies to x and y alike: offset 14 with diameter 136
// puts the centre at 82, 82.
void FillCircle(const Context& gtx, float offset, float diameter, gfx::Color color) {
  float r = diameter / 2;
  design::Circle(gtx, color, offset + r, offset + r, r);
}

Dimensions Surface(const Context& gtx, gfx::Color color, const Widget& content, tk::Corners corners,
                   Insets in) {
  design::Recorded r = design::Record(gtx, [&](const Context& g) {
    return gfx::Inset{in.top, in.right, in.bottom, in.left}.Layout(g, content);
  });
  // Painted after the content is measured but before it is placed, so the fill has the right size
  // and lies underneath.
  FillShape(gtx, r.dims.size, color, corners);
  design::At(gtx, r, {0, 0});
  return r.dims;
}

Dimensions Stack(const Context& gtx, const std::vector<Widget>& widgets, float gap) {
  int w = gtx.constraints.max.w;
  int y = 0;
  bool first = true;
  for (const Widget& child : widgets) {
    // Empty widgets take no gap either, so callers can pass optional parts as null.
    if (!child) continue;
    if (!first) y += gtx.Dp(gap);
    first = false;
    Context c = gtx.WithConstraints({{w, 0}, {w, std::max(0, gtx.constraints.max.h - y)}});
    // An unbounded height has to stay at the marker value; less `y` it would look like a real
    // limit.
    if (gtx.constraints.max.h >= gfx::kUnbounded) c.constraints.max.h = gfx::kUnbounded;
    design::Recorded r = design::Record(c, child);
    design::At(gtx, r, {0, y});
    y += r.dims.size.h;
  }
  return {{w, y}, 0};
}

Dimensions RowOf(const Context& gtx, const Widget& main, const Widget& trailing) {
  int w = gtx.constraints.max.w;
  int gap = gtx.Dp(12);
  design::Recorded t{};
  int tw = 0;
  if (trailing) {
    // The trailing part is measured first and the main one gets the rest: of 400 px, a trailing
    // width of 80 and a gap of 12 leave 308.
    t = design::Record(gtx.WithConstraints({{}, {w, gtx.constraints.max.h}}), trailing);
    tw = t.dims.size.w + gap;
  }
  int mw = std::max(0, w - tw);
  design::Recorded m = design::Record(gtx.WithConstraints({{mw, 0}, {mw, gtx.constraints.max.h}}),
                                      main);
  int h = std::max(m.dims.size.h, t.dims.size.h);
  design::At(gtx, m, {0, (h - m.dims.size.h) / 2});
  if (trailing) design::At(gtx, t, {w - t.dims.size.w, (h - t.dims.size.h) / 2});
  return {{w, h}, 0};
}

Dimensions WithIcon(const design::Theme& th, const Context& gtx, const std::string& icon,
                    const Widget& w) {
  return design::Row(
      gtx, 6,
      {[&](const Context& g) {
         return design::Icon(th, icon, false, th.colors.on_surface_variant, 18).Layout(g);
       },
       w});
}

Dimensions ColumnsWeighted(const Context& gtx, const std::vector<Widget>& left,
                           const std::vector<Widget>& right, float weight) {
  int w = gtx.constraints.max.w;
  int gap = gtx.Dp(24);
  // With 1000 px, a gap of 24 and weight 1.1, the left column gets int(976 * 1.1 / 2.1) = 511 and
  // the right one the remaining 465, so rounding loses no pixel.
  int lw = int(float(w - gap) * weight / (weight + 1));
  int rw = w - gap - lw;
  auto column = [&](const std::vector<Widget>& ws, int width) {
    return design::Record(
        gtx.WithConstraints({{width, 0}, {width, gtx.constraints.max.h}}),
        [&](const Context& g) { return Stack(g, ws, 16); });
  };
  design::Recorded l = column(left, lw);
  design::Recorded r = column(right, rw);
  design::At(gtx, l, {0, 0});
  design::At(gtx, r, {lw + gap, 0});
  return {{w, std::max(l.dims.size.h, r.dims.size.h)}, 0};
}

Dimensions Pair(const Context& gtx, const Widget& a, float gap, const Widget& b) {
  int w = gtx.constraints.max.w;
  int g = gtx.Dp(gap);
  int cw = (w - g) / 2;
  Context c = gtx.WithConstraints({{cw, 0}, {cw, gtx.constraints.max.h}});
  design::Recorded ra = design::Record(c, a);
  design::Recorded rb = design::Record(c, b);
  design::At(gtx, ra, {0, 0});
  design::At(gtx, rb, {cw + g, 0});
  return {{w, std::max(ra.dims.size.h, rb.dims.size.h)}, 0};
}

Dimensions Tile(const Context& gtx, float size, tk::Corners corners, gfx::Color color,
                const Widget& content) {
  int px = gtx.Dp(size);
  gfx::Size sz{px, px};
  FillShape(gtx, sz, color, corners);
  design::Recorded r = design::Record(gtx.WithConstraints(gfx::Constraints::Loose(sz)), content);
  design::Centered(gtx, r, sz);
  return {sz, 0};
}

Dimensions Centered(const Context& gtx, const Widget& w) {
  int width = gtx.constraints.max.w;
  // The zero minimum width lets the widget report its natural width; with the tight width Stack
  // hands down, there would be nothing to centre.
  design::Recorded r =
      design::Record(gtx.WithConstraints({{}, {width, gtx.constraints.max.h}}), w);
  design::At(gtx, r, {(width - r.dims.size.w) / 2, 0});
  return {{width, r.dims.size.h}, r.dims.baseline};
}

Dimensions Section(const design::Theme& th, const Context& gtx, const std::string& title,
                   const Widget& trailing, const std::vector<Widget>& widgets, bool outlined) {
  design::CardStyle card = design::Card(th);
  card.variant = outlined ? design::CardVariant::kOutlined : design::CardVariant::kFilled;
  card.padding = 24;
  return card.Layout(gtx, [&](const Context& g) {
    std::vector<Widget> all;
    all.reserve(widgets.size() + 1);
    // The title row joins the same list, so it gets the same gap as the other widgets; a null
    // `trailing` is left to RowOf.
    all.push_back([&](const Context& g) {
      return RowOf(
          g,
          [&](const Context& g) { return MutedText(th, g, th.typography.overline, title); },
          trailing);
    });
    all.insert(all.end(), widgets.begin(), widgets.end());
    return Stack(g, all, 16);
  });
}

Dimensions Mark(const design::Theme& th, const Context& gtx, float size) {
  // Corners scale with the tile: size 40 gives three of 8.8 and one of 3.
  tk::Corners c{0.22f * size, 0.22f * size, 0.22f * size, 0.075f * size};
  return Tile(gtx, size, c, th.colors.primary, [&](const Context& g) {
    return design::Icon(th, "hub", true, th.colors.on_primary, 0.55f * size).Layout(g);
  });
}

Dimensions MaxWidth(const Context& gtx, float max_dp, const Widget& w) {
  // The width is fixed at the smaller value, so 500 px with a limit of 400 px gives 400; placing
  // the result is up to the caller.
  int width = std::min(gtx.constraints.max.w, gtx.Dp(max_dp));
  return w(gtx.WithConstraints({{width, 0}, {width, gtx.constraints.max.h}}));
}

Dimensions Text(const design::Theme& th, const Context& gtx, const tk::TextStyle& st,
                const std::string& text, gfx::Color color, int max_lines) {
  design::LabelStyle l = design::Label(th, st, text);
  l.color = color;
  l.max_lines = max_lines;
  return l.Layout(gtx);
}

Dimensions MutedText(const design::Theme& th, const Context& gtx, const tk::TextStyle& st,
                     const std::string& text) {
  return Text(th, gtx, st, text, th.colors.on_surface_variant);
}

Dimensions Mono(const design::Theme& th, const Context& gtx, float size, const std::string& text,
                gfx::Color color, int weight) {
  tk::TextStyle st = th.typography.mono.WithSize(size).WithWeight(weight);
  return Text(th, gtx, st, text, color);
}

}  // namespace ombrix::ui
