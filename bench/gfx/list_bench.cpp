// A frame of a long scrolling list: each visible row is a flex row of an icon box, a column of
// two labels and a trailing box, wrapped in insets and a stack. Reports the heap allocations of
// one frame beside its time, since nested layout closures are where allocations come from.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "gfx/layout.h"
#include "gfx/list.h"
#include "gfx/surface.h"
#include "gfx/text.h"
#include "bench_fonts.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace ombrix::gfx {
namespace {

constexpr Size kFrame{1120, 780};

std::string Headline(int i) { return "Сервер номер " + std::to_string(i); }

// One frame of a list scrolled to `first`; rows are 56 px high, so about 14 are visible.
void ListFrame(Ops& ops, List& list, const std::vector<std::string>& names) {
  Context gtx;
  gtx.constraints = Constraints::Exact(kFrame);
  gtx.ops = &ops;
  Shaper& shaper = BenchShaper();
  Fill(ops, RectF::FromSize(kFrame), Rgb(0xf8fafb));
  Color on = Rgb(0x171d1e), muted = Rgb(0x3f484a), tile = Rgb(0xdbe4e7);
  list.Layout(gtx, int(names.size()), [&](const Context& gtx, int i) {
    const std::string& name = names[size_t(i)];
    Label headline, supporting;
    headline.max_lines = 1;
    supporting.max_lines = 1;
    return Inset{8, 16, 8, 16}.Layout(gtx, [&](const Context& gtx) {
      Flex row{.alignment = Alignment::kMiddle};
      return row.Layout(
          gtx,
          {Rigid([&](const Context& gtx) {
             Size s{gtx.Dp(40), gtx.Dp(40)};
             Fill(*gtx.ops, RRect::Uniform(RectF::FromSize(s), 12), tile);
             return Dimensions{s, 0};
           }),
           Rigid([&](const Context& gtx) { return Spacer{16, 0}.Layout(gtx); }),
           Flexed(1,
                  [&](const Context& gtx) {
                    Flex column{.axis = Axis::kVertical};
                    return column.Layout(
                        gtx, {Rigid([&](const Context& gtx) {
                                return headline.Layout(gtx, shaper, {"Sans", 700}, 16, name, on);
                              }),
                              Rigid([&](const Context& gtx) {
                                return supporting.Layout(gtx, shaper, {"Sans", 400}, 13,
                                                         "Задержка 42 мс", muted);
                              })});
                  }),
           Rigid([&](const Context& gtx) {
             return Stack{}.Layout(gtx, {Stacked([&](const Context& gtx) {
                                           Size s{gtx.Dp(20), gtx.Dp(20)};
                                           Fill(*gtx.ops, Ellipse{RectF::FromSize(s)}, muted);
                                           return Dimensions{s, 0};
                                         })});
           })});
    });
  });
}

void BM_LongListFrame(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back(Headline(i));
  Ops ops;
  List list;
  list.position.first = 5000;
  ListFrame(ops, list, names);  // warms the shaper's cache
  long before = allocations.load();
  long frames = 0;
  for (auto _ : state) {
    ops.Reset();
    ListFrame(ops, list, names);
    benchmark::DoNotOptimize(ops.size());
    ++frames;
  }
  state.counters["allocs/frame"] = double(allocations.load() - before) / double(frames);
}
BENCHMARK(BM_LongListFrame)->Unit(benchmark::kMicrosecond);

void BM_LongListFrameRendered(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back(Headline(i));
  Surface surface(kFrame);
  Ops ops;
  List list;
  list.position.first = 5000;
  for (auto _ : state) {
    ops.Reset();
    ListFrame(ops, list, names);
    surface.Render(ops);
  }
}
BENCHMARK(BM_LongListFrameRendered)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrix::gfx

BENCHMARK_MAIN();
