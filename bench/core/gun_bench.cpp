// The gRPC tunnel's framing beside a plain copy of the same bytes, in the pieces a connection
// hands them out in: framing the upstream writes, and taking the downstream messages apart.
// The ratios of bytes per second to the copy are what count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/gun_frame.h"

namespace ombrix::core::bench {
namespace {

constexpr size_t kWrite = 32 * 1024;  // the size the tunnel frames upstream writes in
constexpr size_t kRead = 64 * 1024;   // the size it reads the connection in
constexpr size_t kTotal = 16u << 20;

void Report(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_GunCopy(benchmark::State& state) {
  std::string data(kTotal, 'd'), out;
  for (auto _ : state) {
    out.clear();
    for (size_t at = 0; at < kTotal; at += kRead) out.append(data, at, kRead);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}

void BM_GunFrame(benchmark::State& state) {
  std::string data(kTotal, 'd'), out;
  for (auto _ : state) {
    out.clear();
    for (size_t at = 0; at < kTotal; at += kWrite) {
      AppendGunMessage(out, std::string_view(data).substr(at, kWrite));
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}

void BM_GunDeframe(benchmark::State& state) {
  std::string wire, carried;
  std::string data(kWrite, 'd');
  for (size_t at = 0; at < kTotal; at += kWrite) AppendGunMessage(wire, data);
  for (auto _ : state) {
    GunReader reader;
    carried.clear();
    for (size_t at = 0; at < wire.size(); at += kRead) {
      reader.Append(std::string_view(wire).substr(at, kRead));
      if (!reader.Drain(carried).ok()) state.SkipWithError("deframing failed");
    }
    benchmark::DoNotOptimize(carried.data());
  }
  Report(state);
}

#define GUN_BENCH(f)                                                                          \
  BENCHMARK(f)                                                                                \
      ->Repetitions(5)                                                                        \
      ->ReportAggregatesOnly(true)                                                            \
      ->ComputeStatistics(                                                                    \
          "min",                                                                              \
          [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }) \
      ->ComputeStatistics("max", [](const std::vector<double>& v) {                           \
        return *std::max_element(v.begin(), v.end());                                         \
      })
GUN_BENCH(BM_GunCopy);
GUN_BENCH(BM_GunFrame);
GUN_BENCH(BM_GunDeframe);

}  // namespace
}  // namespace ombrix::core::bench
