// A frame drawn only where it differs from the one before must look exactly like the same frame
// drawn whole, whatever changed between the two; and where nothing changed, nothing is drawn.
#include "gfx/damage.h"

#include <gtest/gtest.h>

#include <functional>

#include "gfx/ops.h"
#include "gfx/surface.h"

namespace ombrix::gfx {
namespace {

constexpr Size kSize{120, 80};
constexpr Color kPage = Rgb(0xf4f6f8);
constexpr Color kInk = Rgb(0x1d5a78);
constexpr Color kAccent = Rgb(0xc03030);

using Record = std::function<void(Ops&)>;

size_t Area(const std::vector<Rect>& rects) {
  size_t a = 0;
  for (const Rect& r : rects) a += size_t(r.w()) * size_t(r.h());
  return a;
}

// A page background, two rounded cards and a mark: the frame every case starts from.
void Base(Ops& ops) {
  Fill(ops, RectF::FromSize(kSize), kPage);
  Fill(ops, RRect::Uniform({8, 8, 56, 40}, 8), kInk);
  Fill(ops, RRect::Uniform({64, 8, 112, 40}, 8), kInk);
  Stroke(ops, Ellipse{{20, 50, 40, 70}}, 2, kAccent);
}

TEST(GfxDamage, OnlyWhatChangedIsDrawnAndTheFrameLooksWhole) {
  struct Case {
    const char* name;
    Record next;
    // The largest share of the surface the second frame may draw again.
    double max_share;
  };
  const Case cases[] = {
      {"nothing changed", Base, 0},
      {"a card's colour",
       [](Ops& ops) {
         Fill(ops, RectF::FromSize(kSize), kPage);
         Fill(ops, RRect::Uniform({8, 8, 56, 40}, 8), kAccent);
         Fill(ops, RRect::Uniform({64, 8, 112, 40}, 8), kInk);
         Stroke(ops, Ellipse{{20, 50, 40, 70}}, 2, kAccent);
       },
       0.25},
      {"a card moved by half a pixel",
       [](Ops& ops) {
         Fill(ops, RectF::FromSize(kSize), kPage);
         Scope s = PushOffset(ops, PointF{0.5f, 0});
         Fill(ops, RRect::Uniform({8, 8, 56, 40}, 8), kInk);
         s.Pop();
         Fill(ops, RRect::Uniform({64, 8, 112, 40}, 8), kInk);
         Stroke(ops, Ellipse{{20, 50, 40, 70}}, 2, kAccent);
       },
       0.25},
      {"a card gone",
       [](Ops& ops) {
         Fill(ops, RectF::FromSize(kSize), kPage);
         Fill(ops, RRect::Uniform({8, 8, 56, 40}, 8), kInk);
         Stroke(ops, Ellipse{{20, 50, 40, 70}}, 2, kAccent);
       },
       0.25},
      {"a shape added beneath the others",
       [](Ops& ops) {
         Fill(ops, RectF::FromSize(kSize), kPage);
         Fill(ops, RectF{0, 30, 120, 60}, kAccent);
         Fill(ops, RRect::Uniform({8, 8, 56, 40}, 8), kInk);
         Fill(ops, RRect::Uniform({64, 8, 112, 40}, 8), kInk);
         Stroke(ops, Ellipse{{20, 50, 40, 70}}, 2, kAccent);
       },
       0.6},
      {"a card faded",
       [](Ops& ops) {
         Fill(ops, RectF::FromSize(kSize), kPage);
         Fill(ops, RRect::Uniform({8, 8, 56, 40}, 8), kInk);
         Scope o = PushOpacity(ops, 0.4f);
         Fill(ops, RRect::Uniform({64, 8, 112, 40}, 8), kInk);
         o.Pop();
         Stroke(ops, Ellipse{{20, 50, 40, 70}}, 2, kAccent);
       },
       0.25},
      {"a clip that shows less of a card",
       [](Ops& ops) {
         Fill(ops, RectF::FromSize(kSize), kPage);
         Scope c = PushClip(ops, RectF{8, 8, 30, 40});
         Fill(ops, RRect::Uniform({8, 8, 56, 40}, 8), kInk);
         c.Pop();
         Fill(ops, RRect::Uniform({64, 8, 112, 40}, 8), kInk);
         Stroke(ops, Ellipse{{20, 50, 40, 70}}, 2, kAccent);
       },
       0.25},
      {"a sharp path added, its miter reaching far past its points",
       [](Ops& ops) {
         Base(ops);
         Path p;
         p.MoveTo({85, 75}).LineTo({90, 45}).LineTo({95, 75});
         Stroke(ops, p, 3, kInk);
       },
       0.4},
      {"two changes far apart",
       [](Ops& ops) {
         Fill(ops, RectF::FromSize(kSize), kPage);
         Fill(ops, RRect::Uniform({8, 8, 56, 40}, 8), kAccent);
         Fill(ops, RRect::Uniform({64, 8, 112, 40}, 8), kInk);
         Stroke(ops, Ellipse{{80, 50, 100, 70}}, 2, kAccent);
       },
       0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface frames(kSize);
    Ops first, next;
    Base(first);
    c.next(next);
    EXPECT_EQ(Area(frames.Frame(first)), size_t(kSize.w) * size_t(kSize.h));
    std::vector<Rect> drawn = frames.Frame(next);
    EXPECT_LE(double(Area(drawn)), c.max_share * kSize.w * kSize.h);
    if (c.max_share > 0) {
      EXPECT_FALSE(drawn.empty());
    }

    Surface whole(kSize);
    whole.Render(next);
    // Kept images round colours by a level or two; a stale pixel is off by far more.
    ImageDiff diff = Compare(frames.Snapshot(), whole.Snapshot(), 4);
    EXPECT_EQ(diff.pixels_over, 0u) << "max difference " << diff.max_delta;
  }
}

// The same ops after the pixels changed behind the frames' back, or on a surface of another
// size, are drawn whole.
TEST(GfxDamage, DrawsWholeAfterClearRenderOrResize) {
  Ops ops;
  Base(ops);
  Surface surface(kSize);
  (void)surface.Frame(ops);
  EXPECT_TRUE(surface.Frame(ops).empty());
  surface.Clear(kAccent);
  EXPECT_EQ(Area(surface.Frame(ops)), size_t(kSize.w) * size_t(kSize.h));
  EXPECT_EQ(surface.Pixel(2, 2), kPage);
  surface.Render(ops);
  EXPECT_EQ(Area(surface.Frame(ops)), size_t(kSize.w) * size_t(kSize.h));

  detail::FrameDamage damage;
  EXPECT_EQ(Area(damage.Update(ops, kSize)), size_t(kSize.w) * size_t(kSize.h));
  EXPECT_TRUE(damage.Update(ops, kSize).empty());
  EXPECT_EQ(Area(damage.Update(ops, {60, 40})), size_t(60 * 40));
}

// Without a background of its own, a frame lays transparent black where it draws again, so what
// it no longer draws disappears.
TEST(GfxDamage, AFrameWithoutBackgroundClearsWhatItNoLongerDraws) {
  Ops first, next;
  Fill(first, RRect::Uniform({8, 8, 56, 40}, 8), kInk);
  Fill(next, RRect::Uniform({64, 8, 112, 40}, 8), kInk);
  Surface surface(kSize);
  (void)surface.Frame(first);
  EXPECT_EQ(surface.Pixel(30, 24), kInk);
  (void)surface.Frame(next);
  EXPECT_EQ(surface.Pixel(30, 24), Color{});
  EXPECT_EQ(surface.Pixel(90, 24), kInk);
}

}  // namespace
}  // namespace ombrix::gfx
