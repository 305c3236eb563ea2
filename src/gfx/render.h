// Rasterises an Ops list with cairo (internal to gfx: used by Surface and Window).
#pragma once

#include <cairo.h>

#include "gfx/ops.h"

namespace ombrix::gfx {

class Renderer {
 public:
  // Draws `ops` onto `cr`, leaving its state as it was.
  static void Draw(cairo_t* cr, const Ops& ops);
};

// Adds `shape` to the current path of `cr`.
void AddShapePath(cairo_t* cr, const Shape& shape);

}  // namespace ombrix::gfx
