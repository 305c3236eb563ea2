// Shapes copied from kept images must look exactly like shapes drawn again, frame after frame,
// whatever changes between frames; the kept images must stay within their bounds.
#include "gfx/raster_cache.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "gfx/ops.h"
#include "gfx/render.h"

namespace ombrix::gfx {
namespace {

using detail::RasterCache;

constexpr Size kSize{96, 64};

// A cairo image and the cache kept with it, like a window's.
struct Target {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize.w, kSize.h);
  cairo_t* cr = cairo_create(surface);
  ~Target() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // Clears to opaque white and draws `ops`.
  void Draw(const Ops& ops, RasterCache* cache) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_restore(cr);
    Renderer::Draw(cr, ops, cache);
    cairo_surface_flush(surface);
  }
  uint32_t At(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface) +
                               size_t(y) * size_t(cairo_image_surface_get_stride(surface));
    return reinterpret_cast<const uint32_t*>(row)[x];
  }
};

// The largest per-channel difference between two targets.
int MaxDelta(const Target& a, const Target& b) {
  int d = 0;
  for (int y = 0; y < kSize.h; ++y) {
    for (int x = 0; x < kSize.w; ++x) {
      uint32_t p = a.At(x, y), q = b.At(x, y);
      for (int shift = 0; shift < 32; shift += 8) {
        d = std::max(d, std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)));
      }
    }
  }
  return d;
}

// Rounding of the image's colours may move a channel by a level or two; a shape misplaced by
// a fraction of a pixel, or in a stale colour, moves edges by far more.
constexpr int kTolerance = 3;

struct Scene {
  const char* name;
  // Records frame `frame` of the scene.
  std::function<void(Ops&, int frame)> record;
  bool cached;  // whether its shapes are expected to be kept as images
};

Path Tick() {
  Path p;
  p.MoveTo({4, 12}).LineTo({10, 18}).LineTo({22, 4});
  return p;
}

std::vector<Scene> Scenes() {
  return {
      {"a pill at whole pixels",
       [](Ops& ops, int) {
         Fill(ops, RRect::Uniform({8, 8, 88, 48}, 20), Rgb(0x336699));
       },
       true},
      {"a translucent disc at a sub-pixel offset",
       [](Ops& ops, int) {
         Scope s = PushOffset(ops, PointF{10.5f, 7.25f});
         Fill(ops, Ellipse{{0, 0, 40, 40}}, Rgba(0xff000080));
       },
       true},
      {"a ring stroked around a rounded rectangle",
       [](Ops& ops, int) {
         Stroke(ops, RRect::Uniform({10.5f, 10.5f, 80.5f, 50.5f}, 12), 3, Rgb(0x006688));
       },
       true},
      {"a tick with round caps and a miter join",
       [](Ops& ops, int) {
         Scope s = PushOffset(ops, Point{30, 20});
         Stroke(ops, Tick(), 4, Rgb(0x000000), LineCap::kRound);
         Stroke(ops, Tick(), 2, Rgb(0xffffff), LineCap::kSquare);
       },
       true},
      {"an arc",
       [](Ops& ops, int) {
         Path p;
         p.MoveTo({48 + 20, 32}).Arc({48, 32}, 20, 0, 4);
         Stroke(ops, p, 5, Rgb(0x884400));
       },
       true},
      {"layered translucent fills as one call, under a clip and inside an opacity layer",
       [](Ops& ops, int) {
         Scope c = PushClip(ops, RectF{0, 0, 70, 50});
         Scope o = PushOpacity(ops, 0.6f);
         Macro m = Record(ops);
         for (int i = 0; i < 6; ++i) {
           float e = float(i) * 1.5f;
           Fill(ops, RRect::Uniform({20 - e, 16 - e, 70 + e, 40 + e}, 8 + e), Rgba(0x0000000c));
         }
         m.Stop().AddCached(ops);
       },
       true},
      {"a rectangle is always filled directly",
       [](Ops& ops, int) {
         Fill(ops, RRect{{8, 8, 88, 48}}, Rgb(0x336699));
       },
       false},
      {"a call holding more than fills is drawn directly",
       [](Ops& ops, int) {
         Macro m = Record(ops);
         Fill(ops, Ellipse{{10, 10, 50, 50}}, Rgb(0x00aa00));
         Scope s = PushOffset(ops, Point{30, 0});
         Fill(ops, Ellipse{{10, 10, 50, 50}}, Rgb(0xaa0000));
         s.Pop();
         m.Stop().AddCached(ops);
       },
       true},  // the fills are kept one by one
      // Each frame changes what is drawn: a kept image must never show the old shape.
      {"colour, radius, sub-pixel position and stroke width change between frames",
       [](Ops& ops, int frame) {
         int step = frame / 2;  // each look is drawn twice, so it gets an image
         Color colour = step % 2 == 0 ? Rgb(0xcc0000) : Rgb(0x0000cc);
         float radius = step % 3 == 0 ? 10 : 18;
         Scope s = PushOffset(ops, PointF{float(step % 4) * 0.25f, 0});
         Fill(ops, RRect::Uniform({8, 8, 60, 48}, radius), colour);
         Stroke(ops, Ellipse{{62, 20, 90, 48}}, step % 2 == 0 ? 2.0f : 4.0f, colour);
       },
       true},
  };
}

TEST(GfxRasterCache, KeptImagesLookLikeShapesDrawnAgain) {
  for (const Scene& scene : Scenes()) {
    SCOPED_TRACE(scene.name);
    RasterCache cache;
    Target kept, direct;
    for (int frame = 0; frame < 12; ++frame) {
      Ops ops;
      scene.record(ops, frame);
      kept.Draw(ops, &cache);
      direct.Draw(ops, nullptr);
      ASSERT_LE(MaxDelta(kept, direct), kTolerance) << "frame " << frame;
    }
    if (scene.cached) {
      EXPECT_GT(cache.images(), 0u);
    } else {
      EXPECT_EQ(cache.images(), 0u);
    }
  }
}

TEST(GfxRasterCache, ShapesThatChangeEveryFrameGetNoImage) {
  RasterCache cache;
  Target t;
  for (int frame = 0; frame < 30; ++frame) {
    Ops ops;
    // A thumb growing under the pointer and a spinning arc.
    Fill(ops, Ellipse{{4, 4, 28 + float(frame) * 0.5f, 28 + float(frame) * 0.5f}}, Rgb(0x222222));
    Path arc;
    arc.MoveTo({80, 32}).Arc({64, 32}, 16, 0, 0.5f + float(frame) * 0.1f);
    Stroke(ops, arc, 4, Rgb(0x006688));
    t.Draw(ops, &cache);
  }
  EXPECT_EQ(cache.images(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// A press animation: the scale changes every frame, so no image is ever made for it.
TEST(GfxRasterCache, AShapeScaledDifferentlyEveryFrameGetsNoImage) {
  RasterCache cache;
  Target kept, direct;
  for (int frame = 0; frame < 30; ++frame) {
    Ops ops;
    Scope s = PushTransform(ops, Affine::Scale({48, 32}, 1 - float(frame) * 0.002f));
    Fill(ops, RRect::Uniform({8, 8, 88, 48}, 20), Rgb(0x336699));
    s.Pop();
    kept.Draw(ops, &cache);
    direct.Draw(ops, nullptr);
    ASSERT_LE(MaxDelta(kept, direct), kTolerance) << "frame " << frame;
  }
  EXPECT_EQ(cache.images(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// A shape held at one scale or rotation (a pressed button, a page drawn at twice the size) is
// kept, made at that transform, and copies to the pixels drawing it again gives.
TEST(GfxRasterCache, AShapeAtAFixedScaleOrRotationIsKeptPixelForPixel) {
  const float turn = 0.3f;
  const Affine rotated{std::cos(turn), -std::sin(turn), 20.3f, std::sin(turn), std::cos(turn),
                       -6.6f};
  struct Case {
    const char* name;
    Affine transform;
  } cases[] = {
      {"a pill pressed to 0.97", Affine::Scale({48, 32}, 0.97f)},
      {"twice the size at a sub-pixel offset", Affine{2, 0, -47.3f, 0, 2, -30.6f}},
      {"a quarter of a turn less a little", rotated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterCache cache;
    Target kept, direct;
    for (int frame = 0; frame < 6; ++frame) {
      Ops ops;
      Scope s = PushTransform(ops, c.transform);
      Fill(ops, RRect::Uniform({8, 8, 88, 48}, 20), Rgba(0x336699c0));
      Stroke(ops, Ellipse{{30, 14, 66, 50}}, 2.5f, Rgb(0xffffff));
      Macro m = Record(ops);
      for (int i = 0; i < 4; ++i) {
        float e = float(i) * 1.5f;
        Fill(ops, RRect::Uniform({20 - e, 16 - e, 70 + e, 40 + e}, 8 + e), Rgba(0x0000000c));
      }
      m.Stop().AddCached(ops);
      s.Pop();
      kept.Draw(ops, &cache);
      direct.Draw(ops, nullptr);
      ASSERT_LE(MaxDelta(kept, direct), kTolerance) << "frame " << frame;
    }
    // The pill, the ring and the call.
    EXPECT_EQ(cache.images(), 3u);
  }
}

TEST(GfxRasterCache, AShapeMovedByWholePixelsKeepsOneImage) {
  RasterCache cache;
  Target kept, direct;
  for (int frame = 0; frame < 20; ++frame) {
    Ops ops;
    // A list scrolling by whole pixels.
    Scope s = PushOffset(ops, PointF{0.5f, float(frame * 3 - 20)});
    Fill(ops, RRect::Uniform({8, 8, 88, 48}, 20), Rgb(0x336699));
    s.Pop();
    kept.Draw(ops, &cache);
    direct.Draw(ops, nullptr);
    ASSERT_LE(MaxDelta(kept, direct), kTolerance) << "frame " << frame;
  }
  EXPECT_EQ(cache.images(), 1u);
}

TEST(GfxRasterCache, ImagesAgeOutAndStayWithinTheirBound) {
  RasterCache cache;
  Target t;
  // A hundred and twenty discs of about 160 KiB each, each drawn twice a frame: more than the
  // bound in all.
  auto many = [] {
    auto ops = std::make_unique<Ops>();
    for (int i = 0; i < 120; ++i) {
      for (int copy = 0; copy < 2; ++copy) {
        Fill(*ops, Ellipse{{0, 0, 200, 200 + float(i)}}, Rgb(0x123456));
      }
    }
    return ops;
  };
  for (int frame = 0; frame < 3; ++frame) {
    t.Draw(*many(), &cache);
    EXPECT_LE(cache.bytes(), RasterCache::kMaxBytes);
  }
  EXPECT_GT(cache.bytes(), RasterCache::kMaxBytes / 2);

  // A shape whose image would be too large is drawn directly.
  Ops huge;
  for (int copy = 0; copy < 3; ++copy) Fill(huge, Ellipse{{-600, -600, 700, 700}}, Rgb(0x654321));
  size_t before = cache.images();
  t.Draw(huge, &cache);
  EXPECT_EQ(cache.images(), before);
  EXPECT_EQ((t.At(48, 32) & 0xffffff), 0x654321u);

  // Frames that draw nothing: everything is dropped once it is old enough.
  Ops empty;
  for (uint64_t frame = 0; frame < RasterCache::kMaxAge; ++frame) t.Draw(empty, &cache);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.entries(), 0u);
}

}  // namespace
}  // namespace ombrix::gfx
