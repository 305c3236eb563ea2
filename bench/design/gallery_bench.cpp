// One steady-state frame of each gallery page (light, 1120 × 780 dp) at scale 1 and 2: layout,
// recording, input registration and rasterising, as a window draws it. BM_GalleryFrame draws
// onto one surface frame after frame, copying curved shapes and shadows from the images the
// rasteriser keeps (their memory is the kept_KiB counter); BM_GalleryFrameDirect rasterises
// every shape each frame, as a window's first frame of a page does. BM_GalleryFocusFrame is a
// window's frame while Tab moves the focus on by one component each frame: only where the
// frame differs from the one before is drawn again. BM_GalleryBands is BM_GalleryFrame drawn in
// bands of the given number of rows (0: the whole frame at once, -1: the renderer's choice), to
// choose the band height.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include "gfx/render.h"
#include "gfx/router.h"
#include "gfx/surface.h"
#include "pages.h"

namespace ombrix::gallery {
namespace {

enum class Mode { kSteady, kDirect, kFocusMoving, kBands };

void BM_GalleryFrame(benchmark::State& state, const Page* page, float scale, Mode mode,
                     int band_rows) {
  design::Theme th = design::NewTheme({"light", "velor"});
  GalleryState st;
  gfx::Router router;
  gfx::Ops ops;
  gfx::Size size{int(kWidthDp * scale), int(kHeightDp * scale)};
  gfx::Surface surface(size);
  cairo_surface_t* plain = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.w, size.h);
  cairo_t* cr = cairo_create(plain);
  gfx::detail::RasterCache kept;
  gfx::Time now = gfx::Time(std::chrono::seconds(1'750'000'000));
  auto frame = [&] {
    ops.Reset();
    gfx::Context gtx;
    gtx.constraints = gfx::Constraints::Exact(size);
    gtx.metric = {scale, scale};
    gtx.now = now;
    gtx.locale = "ru-RU";
    gtx.ops = &ops;
    gtx.source = gfx::Source(&router);
    DrawFrame(*page, th, st, gtx);
    (void)router.Frame(ops);
    switch (mode) {
      case Mode::kSteady:
        surface.Render(ops);
        break;
      case Mode::kDirect:
        gfx::Renderer::Draw(cr, ops);
        cairo_surface_flush(plain);
        break;
      case Mode::kFocusMoving:
        (void)surface.Frame(ops);
        break;
      case Mode::kBands:
        gfx::Renderer::Draw(cr, ops, &kept, band_rows);
        cairo_surface_flush(plain);
        break;
    }
  };
  for (int i = 0; i < 40; ++i) {  // entry animations settle, the shaper's cache fills
    frame();
    now += std::chrono::milliseconds(20);
  }
  for (auto _ : state) {
    if (mode == Mode::kFocusMoving) {
      router.MoveFocus(1);
      now += std::chrono::milliseconds(20);
    }
    frame();
  }
  state.counters["kept_KiB"] =
      double(mode == Mode::kBands ? kept.bytes() : surface.cache_bytes()) / 1024;
  cairo_destroy(cr);
  cairo_surface_destroy(plain);
}

int Register() {
  const std::pair<Mode, const char*> modes[] = {{Mode::kSteady, "BM_GalleryFrame/"},
                                                {Mode::kDirect, "BM_GalleryFrameDirect/"},
                                                {Mode::kFocusMoving, "BM_GalleryFocusFrame/"}};
  for (const auto& [mode, prefix] : modes) {
    for (const Page& p : Pages()) {
      for (float scale : {1.0f, 2.0f}) {
        std::string name = prefix + std::string(p.name) + (scale == 1 ? "@1x" : "@2x");
        benchmark::RegisterBenchmark(name.c_str(), BM_GalleryFrame, &p, scale, mode,
                                     gfx::Renderer::kAutoBands)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const Page& p : Pages()) {
    for (float scale : {1.0f, 2.0f}) {
      for (int rows : {-1, 0, 16, 32, 64, 128, 256}) {
        std::string name = "BM_GalleryBands/" + std::string(p.name) +
                           (scale == 1 ? "@1x/" : "@2x/") +
                           (rows < 0 ? std::string("auto") : std::to_string(rows));
        benchmark::RegisterBenchmark(name.c_str(), BM_GalleryFrame, &p, scale, Mode::kBands, rows)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return 0;
}
const int registered = Register();

}  // namespace
}  // namespace ombrix::gallery

BENCHMARK_MAIN();
