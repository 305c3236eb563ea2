/*
 * Computes device-pixel boxes around recorded shapes and glyph runs, with helpers to combine and
 * compare them. The per-operation functions choose local bounds and a margin, and DeviceBox
 * transforms and rounds them outward, so the boxes lean towards being too large.
 */
#include "gfx/op_bounds.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace ombrix::gfx::detail {

RectF ShapeBounds(const Shape& shape) {
  if (const auto* r = std::get_if<RectF>(&shape)) return *r;
  if (const auto* rr = std::get_if<RRect>(&shape)) return rr->rect;
  if (const auto* e = std::get_if<Ellipse>(&shape)) return e->rect;
  // Path is the last alternative; with any other type left over, std::get would throw.
  return std::get<Path>(shape).Bounds();
}

Rect Intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  return r.Empty() ? Rect{} : r;
}

Rect Union(const Rect& a, const Rect& b) {
  // An empty operand is skipped so that its coordinates cannot stretch the result.
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool Touch(const Rect& a, const Rect& b) {
  // Shared edges count: boxes spanning x 0 to 10 and 10 to 20 touch.
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

Rect DeviceBox(const Affine& m, RectF r, float grow) {
  if (r.x1 < r.x0 || r.y1 < r.y0) return {};
  r = {r.x0 - grow, r.y0 - grow, r.x1 + grow, r.y1 + grow};
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  // All four corners are needed because a rotation or skew can make any of them the extreme.
  for (PointF p :
       {PointF{r.x0, r.y0}, PointF{r.x1, r.y0}, PointF{r.x0, r.y1}, PointF{r.x1, r.y1}}) {
    PointF d = m.Apply(p);
    x0 = std::min(x0, d.x);
    y0 = std::min(y0, d.y);
    x1 = std::max(x1, d.x);
    y1 = std::max(y1, d.y);
  }
  // Clamped first, since converting an out-of-range float to int is undefined.
  auto to_int = [](float v) { return int(std::clamp(v, -16777216.0f, 16777216.0f)); };
  return {to_int(std::floor(x0)) - 1, to_int(std::floor(y0)) - 1, to_int(std::ceil(x1)) + 1,
          to_int(std::ceil(y1)) + 1};
}

Rect ShapeOpBox(const Affine& m, const Ops& ops, const Op& op) {
  const Shape& shape = ops.shape(op.shape);
  // A stroke reaches half its width past the outline; a path's miter joins (at cairo's limit
  // of 10) up to five widths.
  float grow = op.kind == OpKind::kFill               ? 0
               : std::holds_alternative<Path>(shape) ? 5 * op.value
                                                     : op.value;
  // For a stroke of width 4 the margin is 20 on a path and 4 on other shapes.
  return DeviceBox(m, ShapeBounds(shape), grow);
}

Rect GlyphsBox(const Affine& m, const Ops& ops, const Op& op) {
  const auto& glyphs = ops.glyphs();
  // Starts inverted so the first glyph sets all edges; with no glyphs it stays inverted and
  // DeviceBox returns an empty box.
  RectF pen{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (size_t k = op.begin; k < op.end && k < glyphs.size(); ++k) {
    pen = {std::min(pen.x0, glyphs[k].x), std::min(pen.y0, glyphs[k].y),
           std::max(pen.x1, glyphs[k].x), std::max(pen.y1, glyphs[k].y)};
  }
  // A glyph's ink lies within about an em of its pen position.
  return DeviceBox(m, pen, 1.5f * op.value + 1);
}

}  // namespace ombrix::gfx::detail
