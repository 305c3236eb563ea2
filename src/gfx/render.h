// Rasterises an Ops list with cairo (internal to gfx: used by Surface and Window).
#pragma once

#include <cairo.h>

#include "gfx/ops.h"
#include "gfx/raster_cache.h"

namespace ombrix::gfx {

class Renderer {
 public:
  // Draws `ops` onto `cr`, leaving its state as it was. Curved fills and strokes, and cached
  // calls, go through `cache` when one is given (the same one frame after frame, so that it
  // pays off); the cache's frame ends with the drawing.
  static void Draw(cairo_t* cr, const Ops& ops, detail::RasterCache* cache = nullptr);
};

// Adds `shape` to the current path of `cr`.
void AddShapePath(cairo_t* cr, const Shape& shape);

// Whether a Fill or Stroke operation leaves any paint.
bool Visible(const detail::Op& op);
// Makes the shape of a Fill or Stroke operation the current path of `cr`, with a stroke's width
// and cap.
void SetShapePath(cairo_t* cr, const Ops& ops, const detail::Op& op);
// Draws a Fill or Stroke operation onto `cr`.
void DrawShape(cairo_t* cr, const Ops& ops, const detail::Op& op);

}  // namespace ombrix::gfx
