// Reading JSON through the bounded parser against the plain library parser, on a server list
// shaped like the account's configurations answer and on a small local API body.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_full.h"

namespace {

std::string ServerList(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += R"({"remarks":"Сервер )" + std::to_string(i) +
         R"( \"Амстердам\"","outbounds":[{"tag":"proxy","protocol":"socks","settings":)"
         R"({"servers":[{"address":"192.0.2.)" +
         std::to_string(i % 250) +
         R"(","port":1080,"users":[{"user":"u","pass":"p-0123456789abcdef"}]}]},)"
         R"("streamSettings":{"network":"tcp","security":"none","sockopt":{"mark":255}}},)"
         R"({"tag":"direct","protocol":"freedom"}]})";
  }
  return s + "]";
}

const std::string kSettings =
    R"({"auto_connect":true,"selected":"Хельсинки","routing":{"ru":true,"default":"proxy",)"
    R"("rules":[{"kind":"domain","values":["example.org","example.com"],"action":"direct"}]}})";

void BM_Bounded(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = ombrix::base::ParseJson(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Plain(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = ombrix::base::Json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

const std::string kServers = ServerList(3000);  // about 1 MB

BENCHMARK_CAPTURE(BM_Bounded, servers, kServers);
BENCHMARK_CAPTURE(BM_Plain, servers, kServers);
BENCHMARK_CAPTURE(BM_Bounded, settings, kSettings);
BENCHMARK_CAPTURE(BM_Plain, settings, kSettings);

}  // namespace

BENCHMARK_MAIN();
