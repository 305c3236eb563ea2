// Rasterises an Ops list with cairo (internal to gfx: used by Surface and Window).
#pragma once

#include <cairo.h>

#include <cstddef>
#include <vector>

#include "gfx/damage.h"
#include "gfx/ops.h"
#include "gfx/raster_cache.h"

namespace ombrix::gfx {

class Renderer {
 public:
  // Rows of device pixels drawn at a time where a frame is drawn band by band: one that covers
  // more than kWholeBytes of the surface, which would not stay in the processor's cache while
  // layer after layer is painted over it.
  static constexpr int kBandRows = 64;
  static constexpr size_t kWholeBytes = size_t(4) << 20;
  // For `band_rows`: bands of kBandRows where the frame is larger than kWholeBytes.
  static constexpr int kAutoBands = -1;

  // Draws `ops` onto `cr`, leaving its state as it was. Curved fills and strokes, and cached
  // calls, go through `cache` when one is given (the same one frame after frame, so that it
  // pays off); the cache's frame ends with the drawing. The pixels are the same whatever
  // `band_rows` is (0: all at once).
  static void Draw(cairo_t* cr, const Ops& ops, detail::RasterCache* cache = nullptr,
                   int band_rows = kAutoBands);

  // What a surface that shows frame after frame keeps between them.
  struct FrameState {
    detail::RasterCache cache;
    detail::FrameDamage damage;
  };
  // Draws `ops` as the next frame onto `cr`, whose surface of `size` holds the frame drawn
  // before with the same `state`: only the rectangles where the two differ are drawn again
  // (returned; none when nothing changed). There `background` is laid first, unless the frame
  // starts with an opaque background of its own.
  static std::vector<Rect> DrawFrame(cairo_t* cr, const Ops& ops, Size size, FrameState& state,
                                     Color background);

 private:
  // Draw, over `background` (when given) laid in each band first.
  static void DrawBands(cairo_t* cr, const Ops& ops, detail::RasterCache* cache, int band_rows,
                        const Color* background);
};

// Whether the first thing `ops` draws is an opaque rectangle over all of `size`, so that what
// lay on the surface before cannot show.
bool StartsOpaque(const Ops& ops, Size size);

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
