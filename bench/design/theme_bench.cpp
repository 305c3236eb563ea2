// What a frame pays for the theme: a resolution that recomputes the scheme against one that
// finds the stored key, one scheme on its own, an easing step and a cached label layout.
#include <benchmark/benchmark.h>

#include "design/label.h"
#include "design/theme.h"
#include "design/tokens/tokens.h"

namespace ombrix::design {
namespace {

void BM_ResolveRecomputes(benchmark::State& state) {
  Theme th = NewTheme({"light", "velor"});
  float widths[] = {400, 900};
  int i = 0;
  for (auto _ : state) {
    th.Resolve(widths[i ^= 1]);
    benchmark::DoNotOptimize(th.colors);
  }
}
BENCHMARK(BM_ResolveRecomputes);

void BM_ResolveCached(benchmark::State& state) {
  Theme th = NewTheme({"light", "velor"});
  for (auto _ : state) {
    th.Resolve(900.5f);
    benchmark::DoNotOptimize(th.colors);
  }
}
BENCHMARK(BM_ResolveCached);

void BM_DarkScheme(benchmark::State& state) {
  tokens::Palettes p = tokens::NewPalettes(38, 0.145);
  for (auto _ : state) benchmark::DoNotOptimize(tokens::DarkColors(p));
}
BENCHMARK(BM_DarkScheme);

void BM_Ease(benchmark::State& state) {
  float t = 0;
  for (auto _ : state) {
    t = t >= 1 ? 0.001f : t + 0.013f;
    benchmark::DoNotOptimize(tokens::kEaseEmphasized.Ease(t));
  }
}
BENCHMARK(BM_Ease);

void BM_LabelCached(benchmark::State& state) {
  Theme th = NewTheme({"light", "velor"});
  gfx::Ops ops;
  gfx::Context gtx;
  gtx.constraints = gfx::Constraints::Loose({1120, 780});
  gtx.ops = &ops;
  LabelStyle l = Label(th, th.typography.body_md, "Самый быстрый сервер на момент подключения");
  for (auto _ : state) {
    ops.Reset();
    benchmark::DoNotOptimize(l.Layout(gtx));
  }
}
BENCHMARK(BM_LabelCached);

}  // namespace
}  // namespace ombrix::design
