// Images of shapes kept between frames (internal to gfx: the Renderer draws curved fills and
// strokes, and calls added with CallOp::AddCached, through it). cairo rasterises a curve into a
// coverage mask and composites it row by row, every frame; copying a kept image of the same
// shape costs a fraction of that, and a layered shadow of twelve fills becomes a single copy.
//
// An entry is keyed by what it draws: every shape, colour and stroke, the scale and rotation it
// is drawn at and the sub-pixel part of the position it lands on, so an image is made at that
// transform, copied at a whole-pixel offset, and only reused where drawing again would give the
// same pixels. A shape gets an image in the second frame that draws it: one that changes every frame
// (a moving thumb, a spinning arc) is drawn directly and costs no memory beyond its key, also
// when a frame drawn band by band draws it once per band.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "gfx/ops.h"

namespace ombrix::gfx::detail {

class RasterCache {
 public:
  // Entries not drawn for this many frames are dropped.
  static constexpr uint64_t kMaxAge = 120;
  // The images together stay within this, and the keys within kMaxEntries; the least recently
  // drawn go first.
  static constexpr size_t kMaxBytes = size_t(16) << 20;
  static constexpr size_t kMaxEntries = 4096;
  // A larger image is not kept; its shapes are drawn directly. A single large shape is mostly
  // solid spans, which cairo fills faster than it copies an image of them.
  static constexpr size_t kMaxImageBytes = size_t(4) << 20;
  static constexpr size_t kMaxShapeImageBytes = size_t(256) << 10;

  RasterCache() = default;
  ~RasterCache();
  RasterCache(const RasterCache&) = delete;
  RasterCache& operator=(const RasterCache&) = delete;

  // Draws a Fill or Stroke operation onto `cr` from its image. Returns false, having drawn
  // nothing, when there is no image (yet); the caller then draws the operation itself.
  bool DrawShape(cairo_t* cr, const Ops& ops, const Op& op);
  // The same for the fills ops[begin, end), kept as one image; false also when the range holds
  // anything but fills.
  bool DrawCall(cairo_t* cr, const Ops& ops, size_t begin, size_t end);

  // Ends a frame: drops the entries that have not been drawn for kMaxAge frames.
  void EndFrame();

  size_t bytes() const { return bytes_; }
  size_t images() const;
  size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    cairo_surface_t* image = nullptr;  // none until drawn a second time
    bool direct = false;               // its image would be too large: always drawn directly
    int x = 0, y = 0;  // the image's top-left, relative to the whole-pixel part of the origin
    size_t bytes = 0;
    uint64_t used = 0;  // frame it was last drawn in
    uint64_t born = 0;  // frame it was first drawn in
  };
  using Map = std::unordered_map<std::string, Entry>;

  // Starts key_ with the current transform less the whole-pixel part of its origin, which it
  // returns in (ix, iy), and the rest in `at`; false when the transform cannot be inverted.
  bool BeginKey(cairo_t* cr, double& ix, double& iy, cairo_matrix_t& at);
  // Draws from the image of key_, making the image first when the key was drawn in an earlier
  // frame.
  // Returns false when the caller must draw the fills ops[begin, end) (or the one operation
  // `op`) itself.
  bool Draw(cairo_t* cr, const Ops& ops, const Op* op, size_t begin, size_t end, double ix,
            double iy, const cairo_matrix_t& at);
  cairo_surface_t* MakeImage(cairo_t* cr, const Ops& ops, const Op* op, size_t begin, size_t end,
                             const cairo_matrix_t& at, int& x, int& y);
  void Erase(Map::iterator it);
  // Drops the least recently drawn entries other than `keep` until `bytes` more bytes and `keys`
  // more keys fit.
  void MakeRoom(size_t bytes, size_t keys, const Entry* keep);

  Map entries_;
  std::string key_;  // reused between lookups
  cairo_surface_t* measure_surface_ = nullptr;
  cairo_t* measure_ = nullptr;  // where ink extents are measured
  size_t bytes_ = 0;
  uint64_t frame_ = 0;
};

}  // namespace ombrix::gfx::detail
