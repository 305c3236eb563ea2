// The painting operations of a frame in drawing order, each with the device pixels it may touch,
// so that a part of the surface can be drawn by visiting only what reaches it (internal to gfx:
// the Renderer draws a frame band by band from it). Pushed state and cached calls span to their
// matching end, with the pixels of everything inside, so a whole subtree is passed over at once.
#pragma once

#include <cstdint>
#include <vector>

#include "gfx/ops.h"
#include "gfx/unit.h"

namespace ombrix::gfx::detail {

struct TapeItem {
  enum class Kind : uint8_t {
    kPush,        // a Transform, Clip, Opacity or Area operation
    kPop,         // ends the innermost Push
    kVisit,       // any other painting operation, or a colour
    kCachedCall,  // a cached call: try its image, else replay what follows up to CachedEnd
    kCachedEnd,
  };
  Kind kind = Kind::kPop;
  // A colour sets state for what follows and is visited wherever it lies.
  bool always = false;
  const Op* op = nullptr;  // none for Pop and CachedEnd
  Rect box;                // Push and CachedCall: the pixels of everything up to their end
  uint32_t end = 0;        // Push and CachedCall: index of the matching Pop or CachedEnd
};

// A Glyphs operation of the tape and the transform it is drawn under.
struct TextRun {
  const Op* op = nullptr;
  Affine matrix;
  Rect box;  // as its item's
};

struct Tape {
  std::vector<TapeItem> items;
  std::vector<TextRun> text;
};

// Replaces `out` with the painting items of `ops`, drawn under `matrix` (the device transform
// they start from) and within the device rectangle `clip`. Operations that can leave no paint
// there are left out.
void BuildTape(const Ops& ops, const Affine& matrix, Rect clip, Tape& out);

}  // namespace ombrix::gfx::detail
