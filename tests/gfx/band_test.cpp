// A frame drawn band by band must give exactly the pixels of the frame drawn at once, wherever
// the band edges cut through shapes, strokes, text, clips, opacity layers and kept images.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "gfx/ops.h"
#include "gfx/render.h"
#include "gfx/surface.h"
#include "gfx/text.h"

namespace ombrix::gfx {
namespace {

constexpr Size kSize{160, 120};

struct Canvas {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize.w, kSize.h);
  cairo_t* cr = cairo_create(surface);
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // The raw premultiplied pixels.
  std::vector<uint32_t> Pixels() {
    cairo_surface_flush(surface);
    std::vector<uint32_t> out;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < kSize.h; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
      out.insert(out.end(), row, row + kSize.w);
    }
    return out;
  }
};

// The first pixel where two images differ, as "x,y", or "" when they are equal.
std::string FirstDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return std::to_string(i % size_t(kSize.w)) + "," + std::to_string(i / size_t(kSize.w));
    }
  }
  return "";
}

class GfxBands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto regular = LoadFont({"Test Sans", 400}, OMBRIX_TEST_FONT);
    ASSERT_TRUE(regular.ok()) << regular.error().text();
    shaper_ = new Shaper({*regular});
  }
  static void TearDownTestSuite() {
    delete shaper_;
    shaper_ = nullptr;
  }

  // A frame with something of every kind crossing band edges; `shift` moves what animates.
  static void RecordScene(Ops& ops, float shift) {
    Fill(ops, RectF::FromSize(kSize), Rgb(0xf4f0f8));
    Macro shadow = Record(ops);
    for (int i = 0; i < 4; ++i) {
      float e = float(i);
      Fill(ops, RRect::Uniform({16 - e, 14 - e, 92 + e, 70 + e}, 12 + e), Rgba(0x00000014));
    }
    CallOp layers = shadow.Stop();
    layers.AddCached(ops);
    Fill(ops, RRect::Uniform({16, 14, 92, 70}, 12), Rgb(0xffffff));
    {
      Scope clip = PushClip(ops, RRect::Uniform({20.5f, 18.25f, 88, 66}, 9));
      Scope at = PushOffset(ops, PointF{24.3f + shift, 21.7f});
      TextParams p;
      p.font = {"Test Sans", 400};
      p.size = 15;
      p.max_width = 60;
      shaper_->Layout(p, "Ярлык text wraps gy")->Paint(ops, Rgb(0x1d1b20));
    }
    {
      Scope layer = PushOpacity(ops, 0.55f);
      Fill(ops, Ellipse{{60.5f + shift, 40.25f, 130.75f, 101.5f}}, Rgb(0x6750a4));
      Stroke(ops, RRect::Uniform({70, 50, 120, 90}, 8), 3, Rgb(0xffd8e4));
    }
    {
      float a = 0.4f;
      Scope turn =
          PushTransform(ops, {std::cos(a), -std::sin(a), 120, std::sin(a), std::cos(a), 8});
      Fill(ops, RectF{0, 0, 30, 18}, Rgb(0x00aa66));
    }
    Path tick;
    tick.MoveTo({100, 100}).LineTo({112, 113}).LineTo({150, 70});
    Stroke(ops, tick, 5, Rgb(0x222222), LineCap::kRound);
    Path arc;
    arc.MoveTo({40 + 18, 95}).Arc({40, 95}, 18, 0, float(std::numbers::pi) * 1.3f);
    Stroke(ops, arc, 4, Rgb(0x884400));
    Paint(ops, Rgba(0x20106040));  // a scrim over everything
  }

  static Shaper* shaper_;
};
Shaper* GfxBands::shaper_ = nullptr;

TEST_F(GfxBands, GiveThePixelsOfTheWholeFrame) {
  for (int rows : {1, 7, 16, 64}) {
    SCOPED_TRACE("bands of " + std::to_string(rows) + " rows");
    detail::RasterCache kept_whole, kept_banded;
    Canvas whole, banded, plain;
    // Several frames, so that kept images are made and then copied.
    for (int frame = 0; frame < 4; ++frame) {
      Ops ops;
      RecordScene(ops, frame < 2 ? 0 : 0.5f);
      Renderer::Draw(whole.cr, ops, &kept_whole, 0);
      Renderer::Draw(banded.cr, ops, &kept_banded, rows);
      Renderer::Draw(plain.cr, ops, nullptr, rows);
      ASSERT_EQ(FirstDifference(whole.Pixels(), banded.Pixels()), "") << "frame " << frame;
    }
    EXPECT_GT(kept_banded.images(), 0u);
    EXPECT_EQ(kept_banded.images(), kept_whole.images());
    Canvas fresh;
    Ops ops;
    RecordScene(ops, 0.5f);
    Renderer::Draw(fresh.cr, ops, nullptr, 0);
    EXPECT_EQ(FirstDifference(fresh.Pixels(), plain.Pixels()), "");
  }
}

TEST_F(GfxBands, StayWithinTheClipTheyAreGiven) {
  Ops ops;
  RecordScene(ops, 0);
  Canvas whole, banded;
  for (Canvas* c : {&whole, &banded}) {
    cairo_rectangle(c->cr, 10, 33, 90, 41);
    cairo_clip(c->cr);
  }
  Renderer::Draw(whole.cr, ops, nullptr, 0);
  Renderer::Draw(banded.cr, ops, nullptr, 5);
  EXPECT_EQ(FirstDifference(whole.Pixels(), banded.Pixels()), "");
  EXPECT_EQ(banded.Pixels()[size_t(20) * kSize.w + 20], 0u) << "drawn outside the clip";
}

// A frame redrawn only where it changed, in two places far apart, looks like the frame drawn
// whole.
TEST_F(GfxBands, FramesDrawnWhereTheyChangedGiveThePixelsOfTheWholeFrame) {
  auto record = [](Ops& ops, Color corner) {
    RecordScene(ops, 0);
    Fill(ops, RRect::Uniform({2.5f, 2.5f, 30, 12}, 4), corner);
    Fill(ops, Ellipse{{130, 100, 157.5f, 118}}, corner);
  };
  Surface frames(kSize), whole(kSize);
  Ops first, second;
  record(first, Rgb(0xaa0000));
  record(second, Rgb(0x00aa00));
  (void)frames.Frame(first);
  std::vector<Rect> drawn = frames.Frame(second);
  EXPECT_EQ(drawn.size(), 2u);
  // Twice, so that it too copies the shapes kept from the frame before.
  whole.Render(second);
  whole.Render(second);
  // cairo cuts shapes at the edges of a clip of several rectangles, which may move a level.
  ImageDiff diff = Compare(frames.Snapshot(), whole.Snapshot(), 1);
  EXPECT_EQ(diff.pixels_over, 0u) << "max difference " << diff.max_delta;
}

TEST_F(GfxBands, KeepNoImageOfAShapeThatChangesEveryFrame) {
  detail::RasterCache cache;
  Canvas c;
  for (int frame = 0; frame < 10; ++frame) {
    Ops ops;
    // A growing disc that spans many bands: drawn once per band, but once per frame.
    Fill(ops, Ellipse{{4, 4, 60 + float(frame), 100}}, Rgb(0x222222));
    Renderer::Draw(c.cr, ops, &cache, 8);
  }
  EXPECT_EQ(cache.images(), 0u);
}

}  // namespace
}  // namespace ombrix::gfx
