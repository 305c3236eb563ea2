/*
 * Appends shapes to the op list and offers the record-and-replay and line layout helpers used by
 * the widgets. Corner radii and stroke widths mostly arrive in dp and are converted here, while
 * sizes and positions are in pixels. The painting functions do nothing without an op list, but the
 * layout helpers still run their widgets, so sizes can be had without drawing. Record keeps a
 * widget's ops and size, and At or Centered replay them later, which lets a background be painted
 * under contents measured before it.
 */
#include "design/draw.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "design/label.h"

namespace ombrix::design {
namespace {

// A sweep computed in floats can land just short of a full turn. The small tolerance still treats
// it as a closed ring.
constexpr float kFullTurn = 6.282185f;  // 2π less 0.001

// Takes alpha from 0 to 1 and rounds it: 0.05 gives 12.75, so 13. The clamp keeps values outside
// that range from wrapping in the 8-bit channel.
gfx::Color Black(float alpha) {
  return {0, 0, 0, uint8_t(std::clamp(std::lround(255 * alpha), 0L, 255L))};
}

}  // namespace

// Radii are limited to half the shorter side, so a 100 by 40 px box asked for 28 px corners gets
// 20 and becomes a pill. The limit itself is held at 0, because std::clamp needs its upper bound
// to be no less than the lower one.
gfx::RRect Shape(const gfx::Context& gtx, gfx::RectF rect, tokens::Corners c) {
  float limit = std::max(0.0f, std::min(rect.w(), rect.h()) / 2);
  auto px = [&](float dp) { return std::clamp(gtx.metric.DpF(dp), 0.0f, limit); };
  return {rect, px(c.top_left), px(c.top_right), px(c.bottom_right), px(c.bottom_left)};
}

void Fill(const gfx::Context& gtx, gfx::Size size, gfx::Color color, tokens::Corners corners) {
  if (color.a == 0 || gtx.ops == nullptr) return;
  gfx::Fill(*gtx.ops, Shape(gtx, gfx::RectF::FromSize(size), corners), color);
}

void FillRect(const gfx::Context& gtx, gfx::Rect rect, gfx::Color color) {
  if (color.a == 0 || gtx.ops == nullptr) return;
  gfx::Fill(*gtx.ops, gfx::RectF::From(rect), color);
}

// Draws the line wholly inside the box. A stroke is centred on its path, so the path moves in by
// half the width: with 2 px on a 100 px box it runs from 1 to 99 and covers 0 to 2 at the left.
// The radii shrink by the same half.
void Border(const gfx::Context& gtx, gfx::Size size, gfx::Color color, tokens::Corners c,
            float width_dp) {
  if (color.a == 0 || width_dp <= 0 || gtx.ops == nullptr) return;
  float w = gtx.metric.DpF(width_dp);
  auto in = [&](float r) { return std::max(0.0f, r - width_dp / 2); };
  tokens::Corners inner{in(c.top_left), in(c.top_right), in(c.bottom_right), in(c.bottom_left)};
  gfx::RectF r{w / 2, w / 2, float(size.w) - w / 2, float(size.h) - w / 2};
  gfx::Stroke(*gtx.ops, Shape(gtx, r, inner), w, color);
}

// The counterpart of Border for a ring outside the box, such as a focus mark. With gap 0 and width
// 2 the path lies 1 px out and the stroke covers -2 to 0.
void Outset(const gfx::Context& gtx, gfx::Size size, gfx::Color color, tokens::Corners c,
            float gap_dp, float width_dp) {
  if (color.a == 0 || width_dp <= 0 || gtx.ops == nullptr) return;
  float w = gtx.metric.DpF(width_dp);
  float g = gtx.metric.DpF(gap_dp) + w / 2;
  // A square corner stays square; other radii grow with the distance so the ring runs parallel to
  // the box.
  auto out = [&](float r) { return r == 0 ? 0.0f : r + gap_dp + width_dp / 2; };
  tokens::Corners ring{out(c.top_left), out(c.top_right), out(c.bottom_right), out(c.bottom_left)};
  gfx::RectF r{-g, -g, float(size.w) + g, float(size.h) + g};
  gfx::Stroke(*gtx.ops, Shape(gtx, r, ring), w, color);
}

// Imitates blur by stacking translucent rounded boxes of growing size. Points near the middle lie
// under all of them and points further out under fewer, so the shadow fades outwards.
void Shadow(const Theme& th, const gfx::Context& gtx, gfx::Size size, int level,
            tokens::Corners c) {
  if (gtx.ops == nullptr) return;
  const gfx::Metric& m = gtx.metric;
  // A surface's shadow is the same from frame to frame: its layers are rasterised once.
  gfx::Macro layers = gfx::Record(*gtx.ops);
  for (const tokens::Shadow& s : th.elevation.Level(level)) {
    // A small blur needs just two steps. The alpha is shared among the steps, so where they all
    // overlap the result comes near the intended strength.
    int n = s.blur < 2 ? 2 : 6;
    gfx::Color color = Black(s.alpha / float(n));
    if (color.a == 0) continue;
    for (int i = 0; i < n; ++i) {
      // Steps are spread evenly around the edge moved by `spread`. A blur of 12 without spread and
      // with six steps gives -5, -3, -1, 1, 3 and 5 dp.
      float e = (float(i) + 0.5f) * s.blur / float(n) + s.spread - s.blur / 2;
      float ep = m.DpF(e), y = m.DpF(s.y);
      gfx::RectF r{-ep, y - ep, float(size.w) + ep, float(size.h) + y + ep};
      // Negative steps shrink the box and can turn a narrow one inside out: 8 px wide at -5 gives
      // -2, which is skipped.
      if (r.w() <= 0) continue;
      auto grow = [e](float v) { return std::max(0.0f, v + e); };
      tokens::Corners rc{grow(c.top_left), grow(c.top_right), grow(c.bottom_right),
                         grow(c.bottom_left)};
      gfx::Fill(*gtx.ops, Shape(gtx, r, rc), color);
    }
  }
  layers.Stop().AddCached(*gtx.ops);
}

// At least one pixel thick, so a hairline doesn't vanish at low densities. `y` is its top edge,
// not its centre.
void HLine(const gfx::Context& gtx, float y, float length, gfx::Color color, float thickness_dp) {
  if (color.a == 0 || gtx.ops == nullptr) return;
  float t = std::max(1.0f, gtx.metric.DpF(thickness_dp));
  gfx::Fill(*gtx.ops, gfx::RectF{0, y, length, y + t}, color);
}

void VLine(const gfx::Context& gtx, float x, float length, gfx::Color color, float thickness_dp) {
  if (color.a == 0 || gtx.ops == nullptr) return;
  float t = std::max(1.0f, gtx.metric.DpF(thickness_dp));
  gfx::Fill(*gtx.ops, gfx::RectF{x, 0, x + t, length}, color);
}

// The edges are rounded to whole pixels: centre 10.3 with radius 4 spans 6 to 14.
void Circle(const gfx::Context& gtx, gfx::Color color, float cx, float cy, float r) {
  if (color.a == 0 || gtx.ops == nullptr) return;
  gfx::RectF box{std::round(cx - r), std::round(cy - r), std::round(cx + r), std::round(cy + r)};
  gfx::Fill(*gtx.ops, gfx::Ellipse{box}, color);
}

// Angles are in radians and all lengths in pixels. The path has to start at the point for `start`,
// where the arc begins.
void Arc(const gfx::Context& gtx, gfx::Color color, bool round_caps, float cx, float cy,
         float radius, float width, float start, float sweep) {
  if (color.a == 0 || gtx.ops == nullptr || width <= 0) return;
  gfx::Path p;
  p.MoveTo({cx + radius * std::cos(start), cy + radius * std::sin(start)});
  // A full ring is drawn with an exact turn and closed, so it has no ends and needs no caps.
  bool full = sweep >= kFullTurn;
  p.Arc({cx, cy}, radius, start, full ? 2 * std::numbers::pi_v<float> : sweep);
  if (full) p.Close();
  gfx::Stroke(*gtx.ops, p, width, color);
  if (round_caps && !full) {
    float end = start + sweep;
    // Round caps are discs as wide as the stroke, centred on the two ends.
    Circle(gtx, color, cx + radius * std::cos(start), cy + radius * std::sin(start), width / 2);
    Circle(gtx, color, cx + radius * std::cos(end), cy + radius * std::sin(end), width / 2);
  }
}

// Runs the widget once and holds back its ops until the call is added. Without an op list the size
// is still valid and the call stays empty, which At checks for.
Recorded Record(const gfx::Context& gtx, const gfx::Widget& w) {
  Recorded r;
  if (gtx.ops == nullptr) {
    r.dims = w(gtx);
    return r;
  }
  gfx::Macro m = gfx::Record(*gtx.ops);
  r.dims = w(gtx);
  r.call = m.Stop();
  return r;
}

void At(const gfx::Context& gtx, const Recorded& r, gfx::Point at) {
  if (gtx.ops == nullptr || r.call.empty()) return;
  gfx::Scope s = gfx::PushOffset(*gtx.ops, at);
  r.call.Add(*gtx.ops);
}

// Contents larger than `outer` get a negative offset and stick out on both sides: 60 in 40 starts
// at -10.
void Centered(const gfx::Context& gtx, const Recorded& r, gfx::Size outer) {
  At(gtx, r, {(outer.w - r.dims.size.w) / 2, (outer.h - r.dims.size.h) / 2});
}

// Scales about the centre of `size`, so the middle stays in place. At exactly 1 the transform is
// left out.
void Scaled(const gfx::Context& gtx, const gfx::CallOp& call, gfx::Size size, float scale) {
  if (gtx.ops == nullptr) return;
  if (scale == 1) {
    call.Add(*gtx.ops);
    return;
  }
  gfx::Scope s = gfx::PushTransform(
      *gtx.ops, gfx::Affine::Scale({float(size.w) / 2, float(size.h) / 2}, scale));
  call.Add(*gtx.ops);
}

gfx::Dimensions WithAlpha(const gfx::Context& gtx, float alpha, const gfx::Widget& w) {
  if (alpha >= 1 || gtx.ops == nullptr) return w(gtx);
  // The layer is composited only over the widget's box (and a margin for its shadow), not
  // over the whole window.
  Recorded r = Record(gtx, w);
  float m = gtx.metric.DpF(12);
  gfx::Size s = r.dims.size;
  // The clip is pushed before the opacity layer so that it bounds the layer. A shadow reaching
  // more than 12 dp beyond the widget is cut off.
  gfx::Scope clip = gfx::PushClip(*gtx.ops, gfx::RectF{-m, -m, float(s.w) + m, float(s.h) + m});
  gfx::Scope layer = gfx::PushOpacity(*gtx.ops, std::max(0.0f, alpha));
  r.call.Add(*gtx.ops);
  return r.dims;
}

// The recording holds nothing but the colour setting, for use where a call is expected instead of
// a colour.
gfx::CallOp ColorMaterial(const gfx::Context& gtx, gfx::Color color) {
  if (gtx.ops == nullptr) return {};
  gfx::Macro m = gfx::Record(*gtx.ops);
  gfx::SetColor(*gtx.ops, color);
  return m.Stop();
}

// Lays out the non-empty children in one line with a fixed gap between neighbours.
gfx::Dimensions FlexLine(const gfx::Context& gtx, gfx::Axis axis, gfx::Alignment alignment,
                         std::span<const gfx::Widget> children, float gap_dp) {
  constexpr size_t kSmall = 16;
  // Each child needs at most one slot and one gap, so this array serves up to 16 children without
  // a heap allocation; longer lines use `big`.
  gfx::FlexChild small[kSmall * 2];
  std::vector<gfx::FlexChild> big;
  gfx::FlexChild* out = small;
  if (children.size() * 2 > kSmall * 2) {
    big.resize(children.size() * 2);
    out = big.data();
  }
  size_t n = 0;
  bool any = false;
  int gap = gtx.Dp(gap_dp);
  for (const gfx::Widget& w : children) {
    // Skipping happens before the gap is added, so gaps appear only between children that exist:
    // empty, A, empty, B becomes A, gap, B.
    if (!w) continue;
    if (any && gap > 0) {
      out[n++] = gfx::Rigid([gap, axis](const gfx::Context&) {
        return gfx::Dimensions{
            axis == gfx::Axis::kHorizontal ? gfx::Size{gap, 0} : gfx::Size{0, gap}, 0};
      });
    }
    out[n++] = gfx::Rigid(w);
    any = true;
  }
  // A line of rigid children takes their natural sizes, whatever minimum its parent imposes.
  gfx::Flex flex{.axis = axis, .alignment = alignment};
  return flex.Layout(gtx.WithConstraints(gfx::Constraints::Loose(gtx.constraints.max)),
                     std::span<const gfx::FlexChild>(out, n));
}

// The span points into the initializer list, which lives until the call ends. That is enough
// because FlexLine finishes the layout before it returns.
gfx::Dimensions Row(const gfx::Context& gtx, float gap_dp, std::initializer_list<gfx::Widget> c) {
  return FlexLine(gtx, gfx::Axis::kHorizontal, gfx::Alignment::kMiddle,
                  std::span<const gfx::Widget>(c.begin(), c.size()), gap_dp);
}

gfx::Dimensions Column(const gfx::Context& gtx, float gap_dp,
                       std::initializer_list<gfx::Widget> c) {
  return FlexLine(gtx, gfx::Axis::kVertical, gfx::Alignment::kStart,
                  std::span<const gfx::Widget>(c.begin(), c.size()), gap_dp);
}

// Without supporting text the second child is an empty widget, so Column adds neither a line nor
// the 2 dp gap.
gfx::Dimensions TextBlock(const Theme& th, const gfx::Context& gtx, const tokens::TextStyle& style,
                          const std::string& text, const std::string& supporting) {
  return Column(gtx, 2,
                {[&](const gfx::Context& g) { return Label(th, style, text).Layout(g); },
                 supporting.empty() ? gfx::Widget() : gfx::Widget([&](const gfx::Context& g) {
                   return Muted(th, th.typography.body_sm, supporting).Layout(g);
                 })});
}

}  // namespace ombrix::design
