/*
 * Flattens shapes and Fill or Stroke operations into raw bytes appended to a caller's string, each
 * shape led by its type and each path closed by a marker, so that keys can be joined and compared
 * bit for bit.
 */
#include "gfx/op_key.h"

#include <variant>

namespace ombrix::gfx::detail {
namespace {

void AppendRect(std::string& key, const RectF& r) {
  for (float v : {r.x0, r.y0, r.x1, r.y1}) AppendKey(key, v);
}

}  // namespace

void AppendShapeKey(std::string& key, const Shape& shape) {
  // The alternative's index goes first, or a RectF and an Ellipse with the same four coordinates
  // would get equal keys.
  AppendKey(key, uint8_t(shape.index()));
  if (const auto* r = std::get_if<RectF>(&shape)) {
    AppendRect(key, *r);
  } else if (const auto* rr = std::get_if<RRect>(&shape)) {
    AppendRect(key, rr->rect);
    for (float v : {rr->nw, rr->ne, rr->se, rr->sw}) AppendKey(key, v);
  } else if (const auto* e = std::get_if<Ellipse>(&shape)) {
    AppendRect(key, e->rect);
  } else {
    for (const Path::Segment& s : std::get<Path>(shape).segments()) {
      AppendKey(key, uint8_t(s.verb));
      for (const PointF& p : s.p) {
        AppendKey(key, p.x);
        AppendKey(key, p.y);
      }
      for (float v : {s.radius, s.start, s.sweep}) AppendKey(key, v);
    }
    AppendKey(key, uint8_t(0xff));  // the end of the path
  }
}

void AppendOpKey(std::string& key, const Ops& ops, const Op& op) {
  AppendKey(key, uint8_t(op.kind));
  AppendKey(key, op.color);
  if (op.kind == OpKind::kStroke) {
    AppendKey(key, op.value);
    AppendKey(key, uint8_t(op.cap));
  }
  AppendShapeKey(key, ops.shape(op.shape));
}

}  // namespace ombrix::gfx::detail
