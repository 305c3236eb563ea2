// Motion on a clock the test moves, the state layer, the focus ring and the drawing primitives'
// geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "design/draw.h"
#include "design/interact.h"
#include "design/motion.h"
#include "harness.h"

namespace ombrix::design {
namespace {

using testing::Collect;
using testing::Drawn;
using testing::Harness;
using testing::SharedTheme;
using namespace std::chrono_literals;

// Builds a context for one moment in time, so a tween can be driven without a harness. The op list
// comes from the caller because the tests read the redraw request from it.
gfx::Context At(gfx::Ops& ops, gfx::Time now, gfx::Router* router) {
  gfx::Context gtx;
  gtx.constraints = gfx::Constraints::Loose({400, 300});
  gtx.now = now;
  gtx.ops = &ops;
  gtx.source = gfx::Source(router);
  return gtx;
}

TEST(DesignTween, MovesOnTheFrameClock) {
  gfx::Router router;
  gfx::Time t0 = gfx::Time(1000s);
  gfx::Ops ops;
  Tween tw;
  // First appearance: the target at once, no frame asked for.
  EXPECT_EQ(tw.Animate(At(ops, t0, &router), 5, 100ms, tokens::kEaseLinear), 5);
  EXPECT_FALSE(ops.redraw());

  // A new target starts the move but this frame still returns the old value, 5. Half-way through
  // the 100 ms the value is 5 + (15 − 5) × 0.5 = 10.
  EXPECT_EQ(tw.Animate(At(ops, t0, &router), 15, 100ms, tokens::kEaseLinear), 5);
  EXPECT_TRUE(ops.redraw());
  EXPECT_NEAR(tw.Animate(At(ops, t0 + 50ms, &router), 15, 100ms, tokens::kEaseLinear), 10, 1e-4);
  // Reversal half-way: from the current value (10) toward 5 over its own duration.
  EXPECT_NEAR(tw.Animate(At(ops, t0 + 50ms, &router), 5, 200ms, tokens::kEaseLinear), 10, 1e-4);
  // 100 of the new 200 ms have passed since the reversal, so the value is half-way from 10 to 5.
  EXPECT_NEAR(tw.Animate(At(ops, t0 + 150ms, &router), 5, 200ms, tokens::kEaseLinear), 7.5, 1e-4);
  // The earlier list already holds a redraw request and is not reset, so a fresh one is needed to
  // see that the settled tween adds none.
  gfx::Ops settled;
  EXPECT_EQ(tw.Animate(At(settled, t0 + 250ms, &router), 5, 200ms, tokens::kEaseLinear), 5);
  EXPECT_FALSE(settled.redraw()) << "a settled tween asks for no frame";

  // Duration 0 jumps and asks for nothing.
  gfx::Ops jump;
  EXPECT_EQ(tw.Animate(At(jump, t0 + 300ms, &router), 9, 0ms, tokens::kEaseLinear), 9);
  EXPECT_FALSE(jump.redraw());
}

TEST(DesignTween, LoopPhaseFollowsTheEpoch) {
  gfx::Router router;
  gfx::Ops ops;
  // 10 250 ms at a period of 1 s is ten whole periods and a quarter. The phase comes from the
  // clock alone, with no start time stored.
  LoopPhase p = Loop(At(ops, gfx::Time(std::chrono::milliseconds(10'250)), &router), 1s);
  EXPECT_EQ(p.periods, 10);
  EXPECT_NEAR(p.phase, 0.25, 1e-6);
  EXPECT_TRUE(ops.redraw());
}

// The state layer of a 100 × 40 button at (20, 20) with an opaque black layer colour.
struct LayerCase {
  Clickable click;
  // No other shape here is meant to be black, so Layer can pick the state layer out by colour and
  // read its opacity from the alpha.
  ClickStyle style{.layer_color = gfx::Rgb(0), .theme = &SharedTheme()};
  Harness h{[this](const gfx::Context& gtx) {
    // The scope must stay alive during the layout, since the offset ends with it.
    gfx::Scope at = gfx::PushOffset(*gtx.ops, gfx::Point{20, 20});
    click.Layout(gtx, style, [](const gfx::Context&) { return gfx::Dimensions{{100, 40}, 0}; });
  }};
  // The layer's opacity in the last frame (0 when it was not drawn).
  float Layer() {
    for (const Drawn& d : Collect(h.ops())) {
      if (d.kind == gfx::detail::OpKind::kFill && d.color.r == 0 && d.color.g == 0) {
        return float(d.color.a) / 255;
      }
    }
    return 0;
  }
};

TEST(DesignClickable, StateLayerTimings) {
  LayerCase c;
  c.h.Frame();
  EXPECT_EQ(c.Layer(), 0);
  c.h.Move({50, 30});
  c.h.Frame();  // the hover starts here
  c.h.Advance(35ms);
  c.h.Frame();
  float mid = c.Layer();
  EXPECT_GT(mid, 0.02f);
  EXPECT_LT(mid, 0.08f);
  c.h.Advance(35ms);
  c.h.Frame();
  EXPECT_NEAR(c.Layer(), 0.08f, 0.003f) << "hover reaches 0.08 in 70 ms";
  // The clock has not moved since the last frame, so only an unfinished animation could ask for
  // another one now.
  EXPECT_FALSE(c.h.Frame()) << "a settled layer asks for no frame";

  c.h.Press({50, 30});
  c.h.Frame();
  c.h.Advance(70ms);
  c.h.Frame();
  EXPECT_NEAR(c.Layer(), 0.10f, 0.003f) << "pressing while hovered goes to 0.10";
  c.h.Release({50, 30});
  // Release alone would leave the pointer hovering and the layer at 0.08; leaving as well sends it
  // to 0.
  c.h.Leave();
  c.h.Frame();
  c.h.Advance(70ms);
  c.h.Frame();
  EXPECT_GT(c.Layer(), 0.0f) << "leaving takes 120 ms, not 70";
  // 70 + 50 makes the full 120 ms, after which the layer is gone.
  c.h.Advance(50ms);
  c.h.Frame();
  EXPECT_EQ(c.Layer(), 0);
}

TEST(DesignClickable, TabFocusDrawsTheRingOutsideTheEdge) {
  struct Case {
    tokens::Corners corners;
    float want_radius;  // of the ring's centre line
  };
  // The ring is 3 wide and starts 2 outside the edge, so its centre line lies 2 + 1.5 = 3.5 out. A
  // corner of 8 becomes 11.5, but a square corner stays square instead of growing a radius of 3.5.
  for (const Case& k : {Case{tokens::Round(0), 0}, Case{tokens::Round(8), 8 + 2 + 1.5f}}) {
    LayerCase c;
    c.style.corners = k.corners;
    c.h.Frame();
    c.h.Key(gfx::Key::kTab);
    c.h.Frame();
    c.h.Advance(80ms);
    c.h.Frame();
    bool ring = false;
    for (const Drawn& d : Collect(c.h.ops())) {
      if (d.kind != gfx::detail::OpKind::kStroke) continue;
      ring = true;
      EXPECT_EQ(d.color, SharedTheme().colors.primary);
      EXPECT_FLOAT_EQ(d.width, 3);
      EXPECT_FLOAT_EQ(d.shape.rect.x0, 20 - 3.5f);
      EXPECT_FLOAT_EQ(d.shape.rect.y1, 60 + 3.5f);
      EXPECT_FLOAT_EQ(d.shape.nw, k.want_radius);
    }
    EXPECT_TRUE(ring);
    EXPECT_NEAR(c.Layer(), 0.10f, 0.003f) << "focus shows the pressed-level layer";
  }
}

TEST(DesignClickable, DisabledInputShowsNothingAndClicksNothing) {
  LayerCase c;
  // The harness disables the whole context, so this checks input switched off from above rather
  // than by a flag on the component.
  c.h.disabled = true;
  c.h.Frame();
  c.h.Move({50, 30});
  c.h.Click({50, 30});
  c.h.Key(gfx::Key::kTab);
  c.h.Frame();
  c.h.Advance(200ms);
  c.h.Frame();
  EXPECT_EQ(c.Layer(), 0);
  EXPECT_EQ(c.h.router().cursor(), gfx::Cursor::kDefault);
  EXPECT_EQ(c.h.router().focused(), nullptr);
}

TEST(DesignClickable, PressScalesAboutTheCentre) {
  LayerCase c;
  c.style.press_scale = 0.5f;
  c.h.Frame();
  c.h.Press({50, 30});
  c.h.Frame();
  c.h.Advance(100ms);
  c.h.Frame();
  c.h.Advance(10ms);
  c.h.Frame();
  // The layer (100 × 40 at 20, 20) is drawn at half size about (70, 40).
  bool seen = false;
  for (const Drawn& d : Collect(c.h.ops())) {
    if (d.kind != gfx::detail::OpKind::kFill) continue;
    seen = true;
    // At half size, 50 × 20 about (70, 40) runs from 45 to 95 across and starts at 30.
    EXPECT_FLOAT_EQ(d.shape.rect.x0, 45);
    EXPECT_FLOAT_EQ(d.shape.rect.x1, 95);
    EXPECT_FLOAT_EQ(d.shape.rect.y0, 30);
  }
  EXPECT_TRUE(seen);
}

// Draws with the primitives into a fresh list and returns what was drawn.
template <class F>
std::vector<Drawn> Drawing(F f, float scale = 1) {
  // Neither a clock nor an input source is set, so `f` should only draw.
  gfx::Ops ops;
  gfx::Context gtx;
  gtx.constraints = gfx::Constraints::Loose({400, 300});
  gtx.metric = {scale, scale};
  gtx.ops = &ops;
  f(gtx);
  return Collect(ops);
}

TEST(DesignDraw, ShapesClampAndSkip) {
  gfx::Context gtx;
  // A full shape takes half of the shorter side as its radius: 40 ÷ 2 = 20.
  gfx::RRect r = Shape(gtx, {0, 0, 40, 100}, tokens::kShapeFull);
  EXPECT_EQ(r.nw, 20);
  EXPECT_EQ(r.se, 20);
  gfx::Color clear{};
  EXPECT_TRUE(Drawing([&](auto& g) { Fill(g, {10, 10}, clear, tokens::Round(4)); }).empty());
  EXPECT_TRUE(Drawing([&](auto& g) {
                Border(g, {10, 10}, gfx::Rgb(0), tokens::Round(4), 0);
              }).empty());

  // A border lies inside its size, its radii shrunk by half the width.
  auto border = Drawing(
      [](auto& g) {
        // The size is in pixels, while the width and radius are in dp. At scale 2 the line is 4
        // pixels wide, so its centre runs from 2 to 98.
        Border(g, {100, 100}, gfx::Rgb(0), tokens::Round(12), 2);
      },
      2);
  ASSERT_EQ(border.size(), 1u);
  EXPECT_FLOAT_EQ(border[0].width, 4);
  EXPECT_FLOAT_EQ(border[0].shape.rect.x0, 2);
  EXPECT_FLOAT_EQ(border[0].shape.rect.x1, 98);
  EXPECT_FLOAT_EQ(border[0].shape.nw, 22);  // (12 − 1) dp at 2 px per dp
}

TEST(DesignDraw, ShadowLayers) {
  Theme& th = SharedTheme();
  struct Case {
    int level;
    size_t layers;
  };
  // Levels outside 0 to 5 draw nothing instead of reading past the table.
  for (const Case& c : {Case{0, 0}, Case{1, 12}, Case{5, 12}, Case{6, 0}, Case{-1, 0}}) {
    auto drawn = Drawing([&](auto& g) { Shadow(th, g, {100, 40}, c.level, tokens::Round(20)); });
    EXPECT_EQ(drawn.size(), c.layers) << "level " << c.level;
  }
  // A separate theme, because the next line edits its elevation table.
  Theme custom = NewTheme({"light", "velor"});
  custom.elevation.levels[1] = {{0, 1, 0, 0.5f}};
  auto two = Drawing([&](auto& g) { Shadow(custom, g, {100, 40}, 1, tokens::Round(0)); });
  ASSERT_EQ(two.size(), 2u) << "a blur under 2 dp gives two layers";
  EXPECT_EQ(two[0].color.a, 64);                 // round(255 × 0.5 ÷ 2)
  EXPECT_FLOAT_EQ(two[0].shape.rect.x0, 0.25f);  // e = 0.5 × 1 ÷ 2 − 0.5
  EXPECT_FLOAT_EQ(two[1].shape.rect.x0, -0.25f);
}

TEST(DesignDraw, ArcsRingsAndLines) {
  // The angle is slightly more than 2π, so rounding cannot leave a gap that would count as an open
  // arc.
  auto ring = Drawing([](auto& g) { Arc(g, gfx::Rgb(0), true, 20, 20, 18, 4, 0, 6.2832f); });
  ASSERT_EQ(ring.size(), 1u) << "a full turn is one closed ring, no caps";
  auto capped = Drawing([](auto& g) { Arc(g, gfx::Rgb(0), true, 20, 20, 18, 4, 0, 1.5f); });
  // The arc itself and a round cap at each end, each cap as wide as the line.
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_TRUE(capped[1].ellipse);
  EXPECT_FLOAT_EQ(capped[1].shape.rect.x0, 36);  // start (38, 20), radius 2

  // 0.2 dp would round away to nothing at scale 1 without the lower limit.
  auto line = Drawing([](auto& g) { HLine(g, 10, 50, gfx::Rgb(0), 0.2f); });
  ASSERT_EQ(line.size(), 1u);
  EXPECT_FLOAT_EQ(line[0].shape.rect.h(), 1) << "at least one pixel";
}

}  // namespace
}  // namespace ombrix::design
