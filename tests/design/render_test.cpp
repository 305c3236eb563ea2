// Renders one frame of labels in every family and weight, upper-cased styles and icons by
// ligature off-screen and compares it with the reference image in testdata/.
//
// To make the reference again after an intended change:
//   OMBRIX_UPDATE_REFERENCE=1 build/tests/design/design_render_test
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "design/icon.h"
#include "design/label.h"
#include "design/theme.h"
#include "gfx/ops.h"
#include "gfx/surface.h"

namespace ombrix::design {
namespace {

constexpr gfx::Size kFrame{720, 456};

// Lays the labels out from left to right. The returned height is that of the tallest label; the
// width includes the gap after the last one.
gfx::Dimensions Row(const gfx::Context& gtx, std::initializer_list<LabelStyle> labels) {
  int x = 0, h = 0;
  for (const LabelStyle& l : labels) {
    // The offset lives until the end of the iteration. As x already counts from the start of the
    // row, offsets that piled up would push later labels too far right.
    auto at = gfx::PushOffset(*gtx.ops, gfx::Point{x, 0});
    gfx::Dimensions d = l.Layout(gtx.WithConstraints(gfx::Constraints::Loose({kFrame.w - x, 200})));
    x += d.size.w + gtx.Dp(16);
    h = std::max(h, d.size.h);
  }
  return {{x, h}, 0};
}

// Frame comes first because it resolves the theme for this context, and the styles and colours
// used below are read from the theme.
void Draw(Theme& th, const gfx::Context& gtx) {
  th.Frame(gtx);
  Background(th, gtx);
  gfx::Ops& ops = *gtx.ops;
  const tokens::Typography& t = th.typography;
  int y = gtx.Dp(12);
  // The offset takes the current y, and only then does y grow by the row height and a gap of 4 dp.
  // Each call therefore starts below the one before.
  auto line = [&](std::initializer_list<LabelStyle> labels) {
    auto at = gfx::PushOffset(ops, gfx::Point{gtx.Dp(16), y});
    y += Row(gtx, labels).size.h + gtx.Dp(4);
  };

  for (int weight : {400, 500, 600, 700}) {
    tokens::TextStyle s = t.headline_sm.WithWeight(weight);
    line({Label(th, s, "Display " + std::to_string(weight)), Label(th, s, "Подключено · Ёж")});
  }
  for (int weight : {400, 500, 600, 700}) {
    tokens::TextStyle s = t.body_lg.WithWeight(weight);
    line({Label(th, s, "Sans " + std::to_string(weight) + " Quick fox"),
          Muted(th, s, "Быстрая лиса 0123")});
  }
  // There is no 700 here because the font collection has no Mono face of that weight.
  for (int weight : {400, 500, 600}) {
    tokens::TextStyle s = t.mono.WithWeight(weight);
    line({Label(th, s, "Mono " + std::to_string(weight) + " 12.5 MB/s"),
          Label(th, s, "Пинг 42 мс")});
  }
  line({Label(th, t.label_sm, "Loading"), Muted(th, t.overline, "Аккаунт ombrix")});

  auto icons = gfx::PushOffset(ops, gfx::Point{gtx.Dp(16), y + gtx.Dp(8)});
  // x runs on through both loops, so the four icons stand in one row: outlined and filled
  // check_circle, then outlined and filled power_settings_new.
  int x = 0;
  for (const char* name : {"check_circle", "power_settings_new"}) {
    for (bool filled : {false, true}) {
      auto at = gfx::PushOffset(ops, gfx::Point{x, 0});
      gfx::Dimensions d = Icon(th, name, filled, th.colors.primary, 48).Layout(gtx);
      x += d.size.w + gtx.Dp(16);
    }
  }
}

gfx::Image Render() {
  Theme th = NewTheme({"light", "velor"});
  gfx::Ops ops;
  gfx::Context gtx;
  gtx.constraints = gfx::Constraints::Exact(kFrame);
  // One pixel per dp and per sp, so the reference does not depend on the scale of the machine's
  // display.
  gtx.metric = {1, 1};
  gtx.ops = &ops;
  // Draw only records operations; the surface turns them into pixels afterwards. That is why ops
  // is a local that lives through the call to surface.Render.
  Draw(th, gtx);
  gfx::Surface surface(kFrame);
  surface.Render(ops);
  return surface.Snapshot();
}

TEST(Render, MatchesReference) {
  const std::string reference = std::string(DESIGN_TESTDATA) + "/render.png";
  gfx::Image got = Render();
  // The presence of the variable decides, not its value, so even an empty one rewrites the file.
  // The test then reports as skipped, because nothing was compared.
  if (getenv("OMBRIX_UPDATE_REFERENCE") != nullptr) {
    base::Error err = gfx::WritePng(got, reference);
    ASSERT_TRUE(err.ok()) << err.text();
    GTEST_SKIP() << "wrote " << reference;
  }
  auto want = gfx::ReadPng(reference);
  ASSERT_TRUE(want.ok()) << want.error().text();
  // Anti-aliasing may differ by a few levels between rasteriser builds; glyphs that are wrong
  // or missing change thousands of pixels by far more.
  gfx::ImageDiff diff = gfx::Compare(got, *want, 24);
  // 720 × 456 is 328,320 pixels, and a 500th of that, rounded down, is 656. The test fails from
  // 657 differing pixels on.
  size_t allowed = size_t(kFrame.w) * size_t(kFrame.h) / 500;  // 0.2 %
  if (diff.pixels_over > allowed) {
    // The actual image goes to the temporary folder and leaves the reference alone. A failed write
    // is ignored, since the test fails here anyway.
    std::string out = ::testing::TempDir() + "design-render-actual.png";
    (void)gfx::WritePng(got, out);
    ADD_FAILURE() << diff.pixels_over << " pixels differ by more than 24 (max " << diff.max_delta
                  << "); this run's image: " << out;
  }
}

TEST(Render, IconsDiffer) {
  // Outlined and filled instances are different glyphs: the filled one covers more pixels.
  Theme th = NewTheme({"light", "velor"});
  // Draws one icon alone on a 48 × 48 surface and counts the pixels that are more than about half
  // opaque, so faint edge pixels do not count.
  auto coverage = [&](bool filled) {
    gfx::Ops ops;
    gfx::Context gtx;
    gtx.constraints = gfx::Constraints::Loose({64, 64});
    gtx.ops = &ops;
    Icon(th, "check_circle", filled, tokens::Color{0, 0, 0, 255}, 48).Layout(gtx);
    gfx::Surface s({48, 48});
    s.Render(ops);
    int n = 0;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 48; ++x) n += s.Pixel(x, y).a > 128;
    }
    return n;
  };
  int outlined = coverage(false), filled = coverage(true);
  // The floor of 100 rules out an empty outlined drawing, with which the next comparison would
  // mean little.
  EXPECT_GT(outlined, 100);
  // The filled icon must cover more than half as much again: with 400 outlined pixels it needs at
  // least 601.
  EXPECT_GT(filled, outlined * 3 / 2);
}

}  // namespace
}  // namespace ombrix::design
