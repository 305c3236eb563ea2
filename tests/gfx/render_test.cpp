/*
 * Records short op lists, draws them onto small surfaces and checks the pixels, which pins down
 * the visible result of clips, offsets, transforms, opacity and macros. The drawing tests share
 * one path: record into an Ops, pass it to Surface::Render, then read colours back with Pixel.
 * StartsOpaque is asked about recorded ops without drawing them, and the PNG test sends a surface
 * through a file and compares the two images. Colours read from single pixels of a drawing are
 * compared with a small tolerance, since blending rounds.
 */
#include "gfx/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "gfx/ops.h"
#include "gfx/surface.h"

namespace ombrix::gfx {
namespace {

constexpr Color kRed = Rgb(0xff0000);
constexpr Color kBlue = Rgb(0x0000ff);
constexpr Color kWhite = Rgb(0xffffff);

// Channels equal within a rounding step of the rasteriser.
void ExpectNear(Color got, Color want, int tol = 2) {
  EXPECT_NEAR(got.r, want.r, tol);
  EXPECT_NEAR(got.g, want.g, tol);
  EXPECT_NEAR(got.b, want.b, tol);
  EXPECT_NEAR(got.a, want.a, tol);
}

TEST(GfxRender, FillsClipsAndOffsets) {
  struct Probe {
    Point at;
    Color want;
  };
  struct Case {
    const char* name;
    void (*record)(Ops&);
    std::vector<Probe> probes;
  };
  std::vector<Case> cases = {
      {"offset rectangle",
       [](Ops& ops) {
         // The offset holds while the scope lives, so the rectangle lands on x 10 to 15 and y 20
         // to 25; the probe at (16, 22) is just past its right edge.
         Scope s = PushOffset(ops, Point{10, 20});
         Fill(ops, RectF{0, 0, 5, 5}, kRed);
       },
       {{{12, 22}, kRed}, {{2, 2}, kWhite}, {{16, 22}, kWhite}}},
      {"rounded rectangle leaves its corners empty",
       [](Ops& ops) {
         // One radius is set. The probes show that it belongs to the top left corner: (1, 1) stays
         // white while (38, 1) and (1, 38) are filled.
         Fill(ops, RRect{{0, 0, 40, 40}, 20, 0, 0, 0}, kRed);
       },
       {{{1, 1}, kWhite}, {{38, 1}, kRed}, {{20, 20}, kRed}, {{1, 38}, kRed}}},
      {"clip to a rectangle bounds paint",
       [](Ops& ops) {
         Scope c = PushClip(ops, RectF{10, 10, 20, 20});
         Paint(ops, kBlue);
       },
       {{{15, 15}, kBlue}, {{5, 5}, kWhite}, {{25, 15}, kWhite}}},
      {"clip to an ellipse",
       [](Ops& ops) {
         Scope c = PushClip(ops, Ellipse{{0, 0, 40, 20}});
         Paint(ops, kBlue);
       },
       {{{20, 10}, kBlue}, {{1, 1}, kWhite}, {{39, 19}, kWhite}}},
      {"clip with four radii",
       [](Ops& ops) {
         // With radii 0, 20, 0, 20 the white corners are top right and bottom left, so the four
         // radii run clockwise from the top left.
         Scope c = PushClip(ops, RRect{{0, 0, 40, 40}, 0, 20, 0, 20});
         Paint(ops, kBlue);
       },
       {{{1, 1}, kBlue}, {{38, 1}, kWhite}, {{38, 38}, kBlue}, {{1, 38}, kWhite}}},
      {"path clip (a triangle)",
       [](Ops& ops) {
         Path p;
         p.MoveTo({0, 0}).LineTo({40, 0}).LineTo({0, 40}).Close();
         Scope c = PushClip(ops, p);
         Paint(ops, kRed);
       },
       {{{5, 5}, kRed}, {{35, 35}, kWhite}}},
      {"nested clips intersect and pop",
       [](Ops& ops) {
         {
           // The two clips overlap in x 10 to 20 and y 0 to 20. The inner block ends both scopes,
           // without which the blue fill at (30, 30) would be clipped away.
           Scope a = PushClip(ops, RectF{0, 0, 20, 40});
           Scope b = PushClip(ops, RectF{10, 0, 40, 20});
           Paint(ops, kRed);
         }
         Fill(ops, RectF{30, 30, 40, 40}, kBlue);
       },
       {{{15, 5}, kRed}, {{5, 5}, kWhite}, {{15, 30}, kWhite}, {{35, 35}, kBlue}}},
      {"scale about a point",
       [](Ops& ops) {
         // Scaling by 2 about (20, 20) sends 15 to 10 and 25 to 30, so (11, 11) and (28, 28) are
         // covered and (8, 8) is not.
         Scope t = PushTransform(ops, Affine::Scale({20, 20}, 2));
         Fill(ops, RectF{15, 15, 25, 25}, kRed);
       },
       {{{11, 11}, kRed}, {{28, 28}, kRed}, {{8, 8}, kWhite}}},
      {"opacity group blends once",
       [](Ops& ops) {
         // Half red over white gives 0xff8080. If each fill were blended by itself, the overlap at
         // (15, 5) would come out near 0xff4040.
         Scope o = PushOpacity(ops, 0.5f);
         Fill(ops, RectF{0, 0, 20, 20}, kRed);
         Fill(ops, RectF{10, 0, 30, 20}, kRed);  // overlap stays one layer
       },
       {{{5, 5}, Rgb(0xff8080)}, {{15, 5}, Rgb(0xff8080)}, {{35, 5}, kWhite}}},
      {"stroked arc with round caps",
       [](Ops& ops) {
         Path p;
         // The arc starts the path without a MoveTo. Angles grow from the right towards the bottom
         // because y points down, so half a turn from 0 passes (20, 35) and misses (20, 5).
         p.Arc({20, 20}, 15, 0, float(M_PI));
         Stroke(ops, p, 4, kBlue, LineCap::kRound);
       },
       {{{20, 35}, kBlue}, {{20, 5}, kWhite}, {{20, 20}, kWhite}}},
      {"macro replays later and elsewhere",
       [](Ops& ops) {
         // Recording a macro draws nothing by itself, hence the white probe at (2, 2). The call is
         // added under the offset, so the fill appears at 30 to 35.
         Macro m = Record(ops);
         Fill(ops, RectF{0, 0, 5, 5}, kRed);
         CallOp call = m.Stop();
         Scope s = PushOffset(ops, Point{30, 30});
         call.Add(ops);
       },
       {{{2, 2}, kWhite}, {{32, 32}, kRed}}},
      {"transparent fill draws nothing",
       [](Ops& ops) {
         // The last byte is the alpha, so this is red with an alpha of zero.
         Fill(ops, RectF{0, 0, 40, 40}, Rgba(0xff000000));
       },
       {{{5, 5}, kWhite}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh 40 by 40 surface, so probes must lie within 0 to 39.
    Surface surface({40, 40});
    surface.Clear(kWhite);
    Ops ops;
    c.record(ops);
    surface.Render(ops);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(testing::Message() << p.at.x << "," << p.at.y);
      ExpectNear(surface.Pixel(p.at.x, p.at.y), p.want, 3);
    }
  }
}

TEST(GfxRender, StraightAlphaIsReadBack) {
  Surface surface({4, 4});
  Ops ops;
  // Nothing clears the surface first, so the fill is blended over an empty one. A premultiplied
  // read would give a red of about 0x10 instead of 0x20, well outside the tolerance.
  Fill(ops, RectF{0, 0, 4, 4}, Rgba(0x20408080));
  surface.Render(ops);
  ExpectNear(surface.Pixel(1, 1), Rgba(0x20408080), 2);
}

// The window skips clearing its surface only for a frame that hides the last one entirely.
TEST(GfxRender, StartsOpaqueOnlyWhenTheFirstFillHidesEverything) {
  struct Case {
    const char* name;
    void (*record)(Ops&);
    bool want;
  };
  const Case cases[] = {
      {"nothing drawn", [](Ops&) {}, false},
      {"an opaque background",
       [](Ops& ops) {
         Fill(ops, RectF{0, 0, 40, 30}, kWhite);
       },
       true},
      {"a larger one",
       [](Ops& ops) {
         Fill(ops, RectF{-5, -5, 50, 50}, kBlue);
       },
       true},
      {"translucent",
       [](Ops& ops) {
         Fill(ops, RectF{0, 0, 40, 30}, Rgba(0xffffff80));
       },
       false},
      {"short of the bottom row",
       [](Ops& ops) {
         // The fill ends at 29.5, so the last row is half covered and would let the old frame show
         // through.
         Fill(ops, RectF{0, 0, 40, 29.5f}, kWhite);
       },
       false},
      {"rounded corners",
       [](Ops& ops) {
         Fill(ops, RRect::Uniform({0, 0, 40, 30}, 4), kWhite);
       },
       false},
      {"moved first",
       [](Ops& ops) {
         // Shifting by one pixel leaves column 0 uncovered.
         Scope s = PushOffset(ops, Point{1, 0});
         Fill(ops, RectF{0, 0, 40, 30}, kWhite);
       },
       false},
      {"something else first",
       [](Ops& ops) {
         Fill(ops, RectF{0, 0, 4, 4}, kRed);
         // This fill would hide everything, yet the answer is still false because it is not the
         // first one.
         Fill(ops, RectF{0, 0, 40, 30}, kWhite);
       },
       false},
  };
  for (const Case& c : cases) {
    Ops ops;
    c.record(ops);
    EXPECT_EQ(StartsOpaque(ops, {40, 30}), c.want) << c.name;
  }
}

TEST(GfxPng, RoundTripsAndComparesImages) {
  Surface surface({16, 8});
  surface.Clear(kWhite);
  Ops ops;
  Fill(ops, RectF{0, 0, 8, 8}, Rgba(0x00ff0080));
  surface.Render(ops);
  std::string path = testing::TempDir() + "/gfx_roundtrip.png";
  ASSERT_TRUE(surface.WritePng(path).ok());
  auto img = ReadPng(path);
  ASSERT_TRUE(img.ok()) << img.error().text();
  EXPECT_EQ(img->size, (Size{16, 8}));
  // A tolerance of 0 demands that the file keep every channel exactly, including the half
  // transparent pixels.
  ImageDiff same = Compare(*img, surface.Snapshot(), 0);
  EXPECT_EQ(same.pixels_over, 0u);

  Image changed = *img;
  // Flipping this one bit moves the channel by exactly 64 in either direction and cannot wrap, so
  // one pixel exceeds the tolerance of 8 and the largest difference is 0x40.
  changed.pixels[3].r ^= 0x40;
  ImageDiff diff = Compare(changed, *img, 8);
  EXPECT_EQ(diff.pixels_over, 1u);
  EXPECT_EQ(diff.max_delta, 0x40);
  std::filesystem::remove(path);

  EXPECT_FALSE(ReadPng(testing::TempDir() + "/no-such.png").ok());
  EXPECT_FALSE(surface.WritePng("/nonexistent-dir/x.png").ok());
}

TEST(GfxSurface, ReportsSizesItCannotHold) {
  EXPECT_TRUE(Surface({10, 10}).status().ok());
  EXPECT_FALSE(Surface({0, 10}).status().ok());
  // This asks for 2^32 pixels, one more than a 32-bit count can hold.
  Surface huge({1 << 16, 1 << 16});
  EXPECT_FALSE(huge.status().ok());
  EXPECT_EQ(huge.Pixel(5, 5), Color{}) << "a failed surface reads as empty";
}

}  // namespace
}  // namespace ombrix::gfx
