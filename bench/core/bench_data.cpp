#include "bench_data.h"

#include <fmt/format.h>

#include <fstream>
#include <random>

#include "base/json_full.h"

namespace ombrix::core::bench {

const std::vector<std::string>& Networks() {
  static const std::vector<std::string> nets = [] {
    std::vector<std::string> out;
    std::ifstream in(CORE_BENCH_NETWORKS);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    if (out.size() >= 1000) return out;
    out.clear();
    std::mt19937 rng(42);
    for (int i = 0; i < 8700; ++i) {
      int bits = 16 + int(rng() % 9);
      uint32_t a = rng() & (~uint32_t(0) << (32 - bits));
      out.push_back(
          fmt::format("{}.{}.{}.{}/{}", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255, bits));
    }
    return out;
  }();
  return nets;
}

const std::vector<std::string>& DomainMatchers() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 120; ++i) out.push_back(fmt::format("domain:site{}.ru", i));
    for (int i = 0; i < 100; ++i) out.push_back(fmt::format("full:www.page{}.com", i));
    for (int i = 0; i < 60; ++i) out.push_back(fmt::format("keyword:brand{}", i));
    for (int i = 0; i < 20; ++i) out.push_back(fmt::format("regexp:^cdn{}-[0-9]+\\.net$", i));
    return out;
  }();
  return list;
}

std::string FullDocument() {
  using base::Json;
  Json rules = Json::array();
  rules.push_back(
      {{"type", "field"}, {"inboundTag", {"tun"}}, {"port", "53"}, {"outboundTag", "dns-out"}});
  rules.push_back({{"type", "field"},
                   {"ip",
                    {"10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                     "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10", "::1/128"}},
                   {"outboundTag", "direct"}});
  rules.push_back({{"type", "field"}, {"ip", {"::/0"}}, {"outboundTag", "block"}});
  rules.push_back({{"type", "field"}, {"domain", DomainMatchers()}, {"outboundTag", "direct"}});
  rules.push_back({{"type", "field"}, {"ip", Networks()}, {"outboundTag", "direct"}});
  rules.push_back(
      {{"type", "field"}, {"network", "udp"}, {"port", "443"}, {"outboundTag", "block"}});
  rules.push_back({{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", "auto"}});
  Json outbounds = Json::array();
  for (int i = 0; i < 3; ++i) {
    outbounds.push_back(
        {{"tag", fmt::format("p{}", i)},
         {"protocol", "socks"},
         {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", 1 + i}}}}}}});
  }
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  outbounds.push_back({{"tag", "dns-out"}, {"protocol", "dns"}});
  Json doc = {
      {"log", {{"loglevel", "error"}}},
      {"dns",
       {{"tag", "dns"}, {"servers", {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}}}},
      {"inbounds",
       {{{"tag", "local"}, {"protocol", "mixed"}, {"listen", "127.0.0.1"}, {"port", 0}}}},
      {"outbounds", outbounds},
      {"routing",
       {{"domainStrategy", "AsIs"},
        {"rules", rules},
        {"balancers",
         {{{"tag", "auto"},
           {"selector", {"p"}},
           {"strategy", {{"type", "leastPing"}}},
           {"fallbackTag", "p0"}}}}}},
      {"observatory",
       {{"subjectSelector", {"p"}},
        {"probeUrl", "http://127.0.0.1:9/generate_204"},
        {"probeInterval", "1m"},
        {"enableConcurrency", true}}},
      {"stats", Json::object()},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}}};
  return base::Indented(doc);
}

}  // namespace ombrix::core::bench
