// One steady-state frame of each gallery page (light, 1120 × 780 dp) at scale 1 and 2: layout,
// recording, input registration and rasterising, as a window draws it.
#include <benchmark/benchmark.h>

#include "gfx/router.h"
#include "gfx/surface.h"
#include "pages.h"

namespace ombrix::gallery {
namespace {

void BM_GalleryFrame(benchmark::State& state, const Page* page, float scale) {
  design::Theme th = design::NewTheme({"light", "velor"});
  GalleryState st;
  gfx::Router router;
  gfx::Ops ops;
  gfx::Size size{int(kWidthDp * scale), int(kHeightDp * scale)};
  gfx::Surface surface(size);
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
    surface.Render(ops);
  };
  for (int i = 0; i < 40; ++i) {  // entry animations settle, the shaper's cache fills
    frame();
    now += std::chrono::milliseconds(20);
  }
  for (auto _ : state) frame();
}

int Register() {
  for (const Page& p : Pages()) {
    for (float scale : {1.0f, 2.0f}) {
      std::string name = "BM_GalleryFrame/" + std::string(p.name) + (scale == 1 ? "@1x" : "@2x");
      benchmark::RegisterBenchmark(name.c_str(), BM_GalleryFrame, &p, scale)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}
const int registered = Register();

}  // namespace
}  // namespace ombrix::gallery

BENCHMARK_MAIN();
