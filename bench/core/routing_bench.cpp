// Routing decisions with a country-sized network list and a few hundred domain matchers,
// and the time to check and to start the configuration that carries them.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_data.h"
#include "core/assets.h"
#include "core/config.h"
#include "core/core.h"
#include "core/router.h"

namespace ombrix::core::bench {
namespace {

struct Destination {
  std::string domain;
  std::vector<IpAddr> ips;
  uint16_t port;
};

// Half domains (some matching), half addresses (some inside the list).
std::vector<Destination> Destinations() {
  std::mt19937 rng(1);
  std::vector<Destination> out;
  for (int i = 0; i < 4096; ++i) {
    Destination d;
    d.port = i % 7 == 0 ? 80 : 443;
    switch (i % 4) {
      case 0:
        d.domain = "img.site" + std::to_string(rng() % 240) + ".ru";  // half of them match
        break;
      case 1:
        d.domain = "cdn" + std::to_string(rng() % 40) + "-7.net";
        break;
      default: {
        const auto& nets = Networks();
        IpAddr a;
        std::string net = nets[rng() % nets.size()];
        IpAddr::Parse(net.substr(0, net.find('/')), a);
        if (i % 4 == 3) a.v4 ^= rng();  // mostly outside the list
        d.ips.push_back(a);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

void BM_RoutingDecision(benchmark::State& state) {
  Assets assets;
  auto config = LoadConfig(FullDocument(), assets);
  if (!config.ok()) {
    state.SkipWithError(config.error().text().c_str());
    return;
  }
  HealthBoard health;
  Router router(*config, &health);
  auto dests = Destinations();
  size_t i = 0, direct = 0;
  for (auto _ : state) {
    const Destination& d = dests[i++ & 4095];
    Session s{"tun", Network::kTcp, d.domain, d.ips, d.port, {}};
    size_t out = router.Decide(s);
    direct += out == 3;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["direct_share"] = double(direct) / double(state.iterations());
  state.counters["prefixes"] = double(Networks().size());
}
BENCHMARK(BM_RoutingDecision);

void BM_CheckFullConfig(benchmark::State& state) {
  std::string doc = FullDocument();
  for (auto _ : state) {
    base::Error e = Check(doc);
    if (!e.ok()) state.SkipWithError(e.text().c_str());
  }
  state.counters["bytes"] = double(doc.size());
}
BENCHMARK(BM_CheckFullConfig)->Unit(benchmark::kMillisecond);

void BM_StartAndCloseFullConfig(benchmark::State& state) {
  std::string doc = FullDocument();
  for (auto _ : state) {
    auto in = Instance::Start(doc);
    if (!in.ok()) {
      state.SkipWithError(in.error().text().c_str());
      break;
    }
    (void)(*in)->Close();
  }
}
BENCHMARK(BM_StartAndCloseFullConfig)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix::core::bench
