// Cost of resolving a typical user's routing (the Russian set on, ten rules) and building the
// core configuration from it, and of loading a category file of catalogue size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "geodata/geodata.h"
#include "routing/geosite.h"
#include "routing/rules.h"
#ifdef OMBRIX_BENCH_BUILD
#include "base/json_full.h"
#include "corecfg/corecfg.h"
#endif

namespace ombrix::routing {
namespace {

// The result of CheckAll is dereferenced without a test, so each rule listed here must stay
// acceptable to it. Callers get the rules as CheckAll returns them, not as they are written below.
Routing TypicalRouting() {
  Routing r{{{"domain", {"youtube.com", "*.googlevideo.com", "keyword:netflix"}, "proxy"},
             {"domain", {"gosuslugi.ru", "sberbank.ru"}, "direct"},
             {"ip", {"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32"}, "direct"},
             {"process", {"Telegram.exe", "/usr/bin/steam"}, "proxy"},
             {"category", {"category-ads-all", "category-ads-all@ads"}, "block"},
             {"category", {"google", "geosite:netflix"}, "proxy"},
             {"domain", {"full:api.example.com", "regexp:^cdn[0-9]+\\.example\\.net$"}, "block"},
             {"ip", {"1.1.1.1", "8.8.8.8"}, "proxy"},
             {"process", {"torrent.exe"}, "direct"},
             {"category", {"category-gov-ru", "missing"}, "direct"}},
            true,
            ""};
  return *CheckAll(r);
}

// `count` categories of the file format, about `size` bytes in all, with a few attributes.
std::string GeneratedFile(size_t count, size_t size) {
  // A fixed seed makes every run generate the same file, so timings from different runs compare
  // the same work.
  std::mt19937 rng(7);
  std::vector<geodata::Category> cats;
  cats.reserve(count);
  const char* names[] = {"category-ru", "category-ads-all", "google", "netflix"};
  // Integer division, so `count` must not be zero. For the file used here, 5242880 / 1500 gives
  // 3495 bytes per category.
  size_t per_category = size / count;
  for (size_t i = 0; i < count; ++i) {
    geodata::Category c;
    // The first four names are plain because the rules in TypicalRouting refer to three of them:
    // category-ads-all, google and netflix. The rest become CATEGORY-4, CATEGORY-5 and so on,
    // while "missing" and "category-gov-ru" are never generated.
    c.name = i < 4 ? names[i] : "CATEGORY-" + std::to_string(i);
    size_t bytes = 0;
    for (int j = 0; bytes < per_category; ++j) {
      geodata::Domain d;
      d.type = static_cast<geodata::DomainType>(rng() % 4);
      d.value = "host" + std::to_string(rng()) + ".example" + std::to_string(j % 97) + ".com";
      // One domain in eight gets an attribute, and half of those get "ads", the one that the rule
      // category-ads-all@ads names.
      if (rng() % 8 == 0) d.attributes.push_back({rng() % 2 ? "ads" : "!cn", true, 0});
      // The 6 and the 8 are rough allowances for encoding, so the file only comes near the
      // requested size. The last domain of a category may also overshoot its share.
      bytes += d.value.size() + 6 + d.attributes.size() * 8;
      c.domains.push_back(std::move(d));
    }
    cats.push_back(std::move(c));
  }
  return geodata::SerializeCategories(cats);
}

const std::string& File() {
  // Built on the first call and then shared, so the benchmarks read the same bytes and none of
  // them generates the file inside its timed loop.
  static const std::string file = GeneratedFile(1500, 5 << 20);
  return file;
}

void BM_Resolve(benchmark::State& state) {
  Routing r = TypicalRouting();
  auto cats = *detail::ParseGeosite(File());
  for (auto _ : state) {
    auto routes = Resolve(r, cats.get());
    benchmark::DoNotOptimize(routes);
  }
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMicrosecond);

#ifdef OMBRIX_BENCH_BUILD
void BM_ResolveAndBuild(benchmark::State& state) {
  Routing r = TypicalRouting();
  auto cats = *detail::ParseGeosite(File());
  std::vector<corecfg::Server> servers;
  for (int i = 0; i < 5; ++i) {
    servers.push_back(
        {"Server " + std::to_string(i),
         base::Json{{"protocol", "socks"},
                    {"settings", {{"servers", {{{"address", "10.0.0.1"}, {"port", 1080 + i}}}}}}}});
  }
  for (auto _ : state) {
    // The options are filled afresh in each iteration, so the measured time covers Resolve, this
    // setup and Build together.
    corecfg::Options o;
    o.tun = "ombrix-connect";
    o.routes = Resolve(r, cats.get());
    o.default_action = ActionOf(r.default_action);
    o.dns = {"192.168.1.1"};
    auto doc = corecfg::Build(servers, o);
    if (!doc.ok()) state.SkipWithError(doc.error().text().c_str());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ResolveAndBuild)->Unit(benchmark::kMicrosecond);
#endif

void BM_CheckAllTypical(benchmark::State& state) {
  // These rules have already passed CheckAll once, so the loop times checking an accepted set
  // again.
  Routing r = TypicalRouting();
  for (auto _ : state) benchmark::DoNotOptimize(CheckAll(r));
}
BENCHMARK(BM_CheckAllTypical)->Unit(benchmark::kMicrosecond);

void BM_ParseGeosite(benchmark::State& state) {
  const std::string& file = File();
  state.counters["bytes"] = static_cast<double>(file.size());
  for (auto _ : state) {
    auto cats = detail::ParseGeosite(file);
    // The number must match the count given to GeneratedFile in File().
    if (!cats.ok() || (*cats)->size() != 1500) state.SkipWithError("bad file");
    benchmark::DoNotOptimize(cats);
  }
}
BENCHMARK(BM_ParseGeosite)->Unit(benchmark::kMillisecond);

void BM_ParseCategories(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) benchmark::DoNotOptimize(geodata::ParseCategories(file));
}
BENCHMARK(BM_ParseCategories)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix::routing
BENCHMARK_MAIN();
