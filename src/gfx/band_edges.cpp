#include "gfx/band_edges.h"

#include <hb.h>

#include <algorithm>
#include <cmath>

#include "gfx/face.h"
#include "gfx/op_bounds.h"

namespace ombrix::gfx::detail {
namespace {

// Rows past the outline box (itself grown by a pixel) that a glyph image may reach: rounding the
// glyph to whole pixels, hinting and antialiasing.
constexpr int kTextMargin = 1;

// Whether an edge at row `y` falls inside the rows [r.y0, r.y1).
bool Cuts(const Rect& r, int y) { return r.y0 < y && y < r.y1; }

class Planner {
 public:
  Planner(const Ops& ops, const std::vector<TextRun>& text) : ops_(ops), text_(text) {
    exact_.assign(text.size(), Rect{});
    known_.assign(text.size(), false);
  }

  // The run that an edge at `y` cuts, if any.
  const Rect* Cut(int y) {
    for (size_t i = 0; i < text_.size(); ++i) {
      // The loose box holds the exact rows; most runs are ruled out by it.
      if (Cuts(text_[i].box, y) && Cuts(Exact(i), y)) return &exact_[i];
    }
    return nullptr;
  }

  // The nearest row to `want` in (after, limit] that cuts no run; `limit` when there is none.
  int Edge(int want, int after, int limit) {
    int down = want;
    for (const Rect* r = Cut(down); r != nullptr && down < limit; r = Cut(down)) {
      down = std::min(limit, r->y1);
    }
    int up = want;
    for (const Rect* r = Cut(up); r != nullptr && up > after; r = Cut(up)) up = r->y0;
    if (up > after && Cut(up) == nullptr && want - up <= down - want) return up;
    return down;
  }

 private:
  const Rect& Exact(size_t i) {
    if (!known_[i]) {
      exact_[i] = TextRows(ops_, text_[i]);
      known_[i] = true;
    }
    return exact_[i];
  }

  const Ops& ops_;
  const std::vector<TextRun>& text_;
  std::vector<Rect> exact_;
  std::vector<bool> known_;
};

}  // namespace

Rect TextRows(const Ops& ops, const TextRun& run) {
  const Op& op = *run.op;
  const auto& glyphs = ops.glyphs();
  float scale = op.value / op.face->upem;
  RectF ink{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (size_t k = op.begin; k < op.end && k < glyphs.size(); ++k) {
    hb_glyph_extents_t e{};
    if (!hb_font_get_glyph_extents(op.face->hb_font, glyphs[k].id, &e)) continue;
    // y_bearing is the top above the baseline and height is negative, in font units upward.
    float top = glyphs[k].y - float(e.y_bearing) * scale;
    float bottom = glyphs[k].y - float(e.y_bearing + e.height) * scale;
    float left = glyphs[k].x + float(e.x_bearing) * scale;
    float right = left + float(e.width) * scale;
    ink = {std::min(ink.x0, std::min(left, right)), std::min(ink.y0, top),
           std::max(ink.x1, std::max(left, right)), std::max(ink.y1, bottom)};
  }
  if (ink.x0 > ink.x1) return {};
  Rect box = DeviceBox(run.matrix, ink, 0);
  return {box.x0 - kTextMargin, box.y0 - kTextMargin, box.x1 + kTextMargin, box.y1 + kTextMargin};
}

void BandEdges(const Ops& ops, Rect area, int rows, const std::vector<TextRun>& text,
               std::vector<int>& out) {
  out.clear();
  out.push_back(area.y0);
  Planner planner(ops, text);
  for (int at = area.y0; at < area.y1;) {
    int next = at + rows >= area.y1 ? area.y1 : planner.Edge(at + rows, at, area.y1);
    out.push_back(next);
    at = next;
  }
}

}  // namespace ombrix::gfx::detail
