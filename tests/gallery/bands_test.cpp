// Every gallery page drawn band by band, as windows and surfaces draw frames, must give exactly
// the pixels of the page drawn at once: band edges cut through its text, shadows, clips, scrims
// and opacity layers at both scales.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "gfx/render.h"
#include "pages.h"

namespace ombrix::gallery {
namespace {

// A cairo image drawn through its own kept images, like a window's.
struct Target {
  explicit Target(gfx::Size size)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.w, size.h)),
        cr(cairo_create(surface)) {}
  ~Target() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  void Draw(const gfx::Ops& ops, int band_rows) {
    gfx::Renderer::Draw(cr, ops, &cache, band_rows);
    cairo_surface_flush(surface);
  }
  cairo_surface_t* surface;
  cairo_t* cr;
  gfx::detail::RasterCache cache;
};

// Where two images differ: how many pixels, the largest channel difference and the first one.
std::string Differences(cairo_surface_t* a, cairo_surface_t* b) {
  const auto* p = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(a));
  const auto* q = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(b));
  size_t w = size_t(cairo_image_surface_get_stride(a)) / 4;
  size_t n = w * size_t(cairo_image_surface_get_height(a));
  size_t count = 0, first = 0;
  int max_delta = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == q[i]) continue;
    if (count++ == 0) first = i;
    for (int shift = 0; shift < 32; shift += 8) {
      max_delta =
          std::max(max_delta, std::abs(int((p[i] >> shift) & 0xff) - int((q[i] >> shift) & 0xff)));
    }
  }
  if (count == 0) return "";
  return std::to_string(count) + " pixels, by up to " + std::to_string(max_delta) +
         ", the first at " + std::to_string(first % w) + "," + std::to_string(first / w);
}

TEST(GalleryBands, EveryPageGivesThePixelsOfOneWholeDrawing) {
  for (const Page& page : Pages()) {
    for (auto [dark, scale] : {std::pair{false, 1.0f}, {true, 1.0f}, {false, 2.0f}}) {
      SCOPED_TRACE(std::string(page.name) + (dark ? "-dark" : "-light") +
                   (scale == 1 ? "@1x" : "@2x"));
      design::Theme th = design::NewTheme({dark ? "dark" : "light", "velor"});
      GalleryState st;
      gfx::Ops ops;
      gfx::Size size{int(std::lround(kWidthDp * scale)), int(std::lround(kHeightDp * scale))};
      Settle(page, th, st, size, scale, ops);
      Target whole(size), banded(size), odd(size);
      // The second drawing copies the shapes kept by the first.
      for (int frame = 0; frame < 2; ++frame) {
        whole.Draw(ops, 0);
        banded.Draw(ops, gfx::Renderer::kBandRows);
        odd.Draw(ops, 13);
        EXPECT_EQ(Differences(whole.surface, banded.surface), "") << "frame " << frame;
        EXPECT_EQ(Differences(whole.surface, odd.surface), "") << "frame " << frame;
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::gallery
