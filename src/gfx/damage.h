// Where a frame differs from the one drawn before it (internal to gfx: Window and Surface frames
// redraw only there). Every painting operation of a frame becomes a record of the device pixels
// it may touch and a hash of everything that decides those pixels (shape, colour, glyphs, the
// whole transform, the clips and opacities around it). A pixel that no differing record touches
// is painted by the same operations in the same order as before, so it keeps its value.
#pragma once

#include <cstdint>
#include <vector>

#include "gfx/ops.h"
#include "gfx/unit.h"

namespace ombrix::gfx::detail {

class FrameDamage {
 public:
  // More separate rectangles than this are merged into their bounding box.
  static constexpr size_t kMaxRects = 8;

  // The device rectangles of `ops` (drawn on a surface of `size`) that differ from the frame
  // given to the previous call: all of the surface the first time, after Reset and when the
  // size changes; none when nothing changed.
  std::vector<Rect> Update(const Ops& ops, Size size);
  // The next frame is drawn whole (the surface's pixels changed behind the frames' back).
  void Reset() { valid_ = false; }

  struct Record {
    uint64_t hash = 0;
    Rect box;
    friend bool operator==(const Record&, const Record&) = default;
  };

 private:
  std::vector<Record> last_;
  std::vector<Record> next_;
  Size size_;
  bool valid_ = false;
};

// The painting records of `ops` in drawing order (exposed for tests).
void RecordPaint(const Ops& ops, Size size, std::vector<FrameDamage::Record>& out);

}  // namespace ombrix::gfx::detail
