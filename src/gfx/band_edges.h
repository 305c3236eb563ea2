// Where a frame drawn band by band is cut (internal to gfx). cairo composites a run of glyphs
// that a clip cuts only within the run's outline box, while the glyph images it draws reach a
// pixel or so past that box; a run drawn whole keeps those pixels. So no band edge may cross a
// run of text: an edge that would is moved to the nearest row above or below the run.
#pragma once

#include <vector>

#include "gfx/op_tape.h"
#include "gfx/unit.h"

namespace ombrix::gfx::detail {

// The device pixels the glyphs of `run` may paint, with a margin for hinting, rounding to whole
// pixels and antialiasing (only its rows are used).
Rect TextRows(const Ops& ops, const TextRun& run);

// The rows at which `area` is cut into bands of about `rows` rows each, from area.y0 to
// area.y1 (both included), none inside a run of `text`.
void BandEdges(const Ops& ops, Rect area, int rows, const std::vector<TextRun>& text,
               std::vector<int>& out);

}  // namespace ombrix::gfx::detail
