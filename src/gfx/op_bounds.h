// Device-pixel bounds of what painting operations may touch, shared by frame damage (which
// redraws where operations changed) and the banded rasteriser (which skips operations outside
// a band). Internal to gfx. Every box is conservative: it holds all the ink, and a pixel more
// for antialiasing.
#pragma once

#include "gfx/ops.h"
#include "gfx/unit.h"

namespace ombrix::gfx::detail {

RectF ShapeBounds(const Shape& shape);

Rect Intersect(const Rect& a, const Rect& b);
Rect Union(const Rect& a, const Rect& b);
// Whether the two rectangles overlap or share an edge.
bool Touch(const Rect& a, const Rect& b);

// The device pixels `r` (grown by `grow` user units) may touch under `m`.
Rect DeviceBox(const Affine& m, RectF r, float grow);

// The device pixels a visible Fill or Stroke operation may touch under `m`.
Rect ShapeOpBox(const Affine& m, const Ops& ops, const Op& op);
// The device pixels a Glyphs operation may touch under `m`; empty when it draws nothing.
Rect GlyphsBox(const Affine& m, const Ops& ops, const Op& op);

}  // namespace ombrix::gfx::detail
