// One frame at 1120 × 780 pixels on the off-screen surface: layout, recording and rasterising.
// The trivial frame (background only) is the baseline for the ratio.
#include <benchmark/benchmark.h>

#include <string>

#include "gfx/surface.h"
#include "gfx/text.h"
#include "bench_fonts.h"

namespace ombrix::gfx {
namespace {

constexpr Size kFrame{1120, 780};

Context FrameContext(Ops& ops) {
  Context gtx;
  gtx.constraints = Constraints::Exact(kFrame);
  gtx.ops = &ops;
  gtx.locale = "ru-RU";
  return gtx;
}

void Background(Ops& ops) { Fill(ops, RectF::FromSize(kFrame), Rgb(0xf8fafb)); }

// 100 rounded shapes (cards, pills, outlines) and 200 labels in a grid of 10 columns.
void BusyFrame(Ops& ops, int generation) {
  Context gtx = FrameContext(ops);
  Background(ops);
  Shaper& shaper = BenchShaper();
  for (int i = 0; i < 100; ++i) {
    float x = float(i % 10) * 112 + 4, y = float(i / 10) * 78 + 4;
    RRect r{{x, y, x + 104, y + 70}, 16, 16, 16, i % 3 == 0 ? 4.0f : 16.0f};
    if (i % 4 == 0) {
      Stroke(ops, r, 1.5f, Rgb(0x70797c));
    } else {
      Fill(ops, r, Rgba(0xdbe4e7ff - uint32_t(i)));
    }
  }
  Label title, body;
  body.max_lines = 2;
  for (int i = 0; i < 200; ++i) {
    int col = i % 10, row = i / 20;
    bool first = (i / 10) % 2 == 0;
    Scope off = PushOffset(ops, Point{col * 112 + 12, row * 78 + (first ? 10 : 34)});
    Context cell = gtx.WithConstraints({{0, 0}, {88, 40}});
    std::string text = first ? "Сервер " + std::to_string(i + generation)
                             : "Задержка " + std::to_string(40 + i) + " мс, Latin text";
    if (first) {
      title.Layout(cell, shaper, {"Sans", 700}, 14, text, Rgb(0x171d1e));
    } else {
      body.Layout(cell, shaper, {"Sans", 400}, 12, text, Rgb(0x3f484a));
    }
  }
}

void BM_TrivialFrame(benchmark::State& state) {
  Surface surface(kFrame);
  Ops ops;
  for (auto _ : state) {
    ops.Reset();
    Background(ops);
    surface.Render(ops);
  }
}
BENCHMARK(BM_TrivialFrame)->Unit(benchmark::kMillisecond);

// Texts repeat from frame to frame (the usual case): layouts come from the shaper's cache.
void BM_Frame200Labels100Shapes(benchmark::State& state) {
  Surface surface(kFrame);
  Ops ops;
  for (auto _ : state) {
    ops.Reset();
    BusyFrame(ops, 0);
    surface.Render(ops);
  }
}
BENCHMARK(BM_Frame200Labels100Shapes)->Unit(benchmark::kMillisecond);

// Every title changes every frame: 100 labels are shaped and broken anew each time.
void BM_Frame200Labels100ShapesNewText(benchmark::State& state) {
  Surface surface(kFrame);
  Ops ops;
  int generation = 1000;
  for (auto _ : state) {
    ops.Reset();
    BusyFrame(ops, generation++);
    surface.Render(ops);
  }
}
BENCHMARK(BM_Frame200Labels100ShapesNewText)->Unit(benchmark::kMillisecond);

// Layout and recording alone, without rasterising.
void BM_Frame200Labels100ShapesRecordOnly(benchmark::State& state) {
  Ops ops;
  for (auto _ : state) {
    ops.Reset();
    BusyFrame(ops, 0);
    benchmark::DoNotOptimize(ops.size());
  }
}
BENCHMARK(BM_Frame200Labels100ShapesRecordOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix::gfx

BENCHMARK_MAIN();
