// Drawing primitives of the components. Everything draws at the current origin; sizes and
// positions are in pixels unless a parameter says dp. Corner radii are always dp.
#pragma once

#include <initializer_list>
#include <span>
#include <string>

#include "design/theme.h"
#include "design/tokens/tokens.h"
#include "gfx/layout.h"

namespace ombrix::design {

// `rect` with `corners` converted to pixels, each radius clamped to half the shorter side.
gfx::RRect Shape(const gfx::Context& gtx, gfx::RectF rect, tokens::Corners corners);

// A rounded rectangle from (0, 0) to `size`; nothing for a transparent colour.
void Fill(const gfx::Context& gtx, gfx::Size size, gfx::Color color, tokens::Corners corners);
void FillRect(const gfx::Context& gtx, gfx::Rect rect, gfx::Color color);
// A stroke `width_dp` wide lying entirely inside `size`.
void Border(const gfx::Context& gtx, gfx::Size size, gfx::Color color, tokens::Corners corners,
            float width_dp);
// A ring `width_dp` wide, `gap_dp` outside the edge of `size`, following its corners.
void Outset(const gfx::Context& gtx, gfx::Size size, gfx::Color color, tokens::Corners corners,
            float gap_dp, float width_dp);
// The elevation shadow of `level` under a surface of `size`; drawn before the surface.
void Shadow(const Theme& th, const gfx::Context& gtx, gfx::Size size, int level,
            tokens::Corners corners);
// A strip from (0, y) `length` long and `thickness_dp` thick (at least one pixel).
void HLine(const gfx::Context& gtx, float y, float length, gfx::Color color, float thickness_dp);
void VLine(const gfx::Context& gtx, float x, float length, gfx::Color color, float thickness_dp);
// A disc; its box is rounded to whole pixels.
void Circle(const gfx::Context& gtx, gfx::Color color, float cx, float cy, float r);
// An arc stroked `width` wide from `start` turning by `sweep` (radians, clockwise, y down); a
// sweep of a whole turn closes into a ring.
void Arc(const gfx::Context& gtx, gfx::Color color, bool round_caps, float cx, float cy,
         float radius, float width, float start, float sweep);

// A widget laid out into a macro, for placing after it is measured.
struct Recorded {
  gfx::CallOp call;
  gfx::Dimensions dims;
};
Recorded Record(const gfx::Context& gtx, const gfx::Widget& w);
void At(const gfx::Context& gtx, const Recorded& r, gfx::Point at);
// At ((outer − inner) ÷ 2).
void Centered(const gfx::Context& gtx, const Recorded& r, gfx::Size outer);
// Replayed scaled by `scale` about the centre of `size`.
void Scaled(const gfx::Context& gtx, const gfx::CallOp& call, gfx::Size size, float scale);
// `w` drawn inside an opacity layer (plainly when `alpha` >= 1).
gfx::Dimensions WithAlpha(const gfx::Context& gtx, float alpha, const gfx::Widget& w);
// A recorded change of the paint colour.
gfx::CallOp ColorMaterial(const gfx::Context& gtx, gfx::Color color);

// The present children (empty widgets are skipped) of a flex line, `gap_dp` apart.
gfx::Dimensions FlexLine(const gfx::Context& gtx, gfx::Axis axis, gfx::Alignment alignment,
                         std::span<const gfx::Widget> children, float gap_dp);
// A horizontal line of its children at their natural sizes, centred across it.
gfx::Dimensions Row(const gfx::Context& gtx, float gap_dp, std::initializer_list<gfx::Widget> c);
// A vertical line aligned at the start.
gfx::Dimensions Column(const gfx::Context& gtx, float gap_dp, std::initializer_list<gfx::Widget> c);

// A label in `style` and, when `supporting` is set, muted BodySm text 2 dp below it.
gfx::Dimensions TextBlock(const Theme& th, const gfx::Context& gtx, const tokens::TextStyle& style,
                          const std::string& text, const std::string& supporting);

}  // namespace ombrix::design
