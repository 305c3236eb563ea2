// Matchers and routing decisions, without any network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "core/assets.h"
#include "core/config.h"
#include "core/domain_matcher.h"
#include "core/duration.h"
#include "core/ip_matcher.h"
#include "core/port_list.h"
#include "core/router.h"
#include "geodata/geodata.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using geodata::DomainType;

// A category file in a temporary asset folder.
class CategoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    geodata::Category ru{"CATEGORY-RU",
                         {{DomainType::kDomain, "yandex.ru", {}},
                          {DomainType::kFull, "vk.com", {{"social", false, 0}}},
                          {DomainType::kPlain, "gosuslugi", {}},
                          {DomainType::kRegex, "^mail\\.[a-z]+\\.ru$", {{"mail", false, 0}}}}};
    geodata::Category ads{"ADS",
                          {{DomainType::kDomain, "ads.example", {{"ads", false, 0}}},
                           {DomainType::kDomain, "track.example", {}}}};
    std::ofstream(dir_.path() / "dlc.dat", std::ios::binary)
        << geodata::SerializeCategories({ru, ads});
    ::setenv(kAssetEnv, dir_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kAssetEnv); }

  testing::TempDir dir_;
};

struct DomainCase {
  std::vector<std::string> specs;
  std::string name;
  bool want;
};

TEST_F(CategoryFile, DomainMatchers) {
  const DomainCase cases[] = {
      {{"domain:example.com"}, "example.com", true},
      {{"domain:example.com"}, "a.b.example.com", true},
      {{"domain:example.com"}, "badexample.com", false},
      {{"domain:example.com"}, "example.com.evil", false},
      {{"domain:Example.COM."}, "example.com", true},
      {{"full:example.com"}, "example.com", true},
      {{"full:example.com"}, "www.example.com", false},
      {{"keyword:tube"}, "m.youtube.com", true},
      {{"tube"}, "youtube.com", true},
      {{"keyword:tube"}, "example.com", false},
      {{"regexp:^ya(ndex)?\\.ru$"}, "yandex.ru", true},
      {{"regexp:^ya(ndex)?\\.ru$"}, "mail.yandex.ru", false},
      {{"full:a.com", "domain:b.com", "keyword:zzz", "regexp:q$"}, "x.b.com", true},
      {{"full:a.com", "domain:b.com", "keyword:zzz", "regexp:q$"}, "abc.q", true},
      {{"full:a.com", "domain:b.com", "keyword:zzz", "regexp:q$"}, "b.co", false},
      {{"regexp:^a\\.", "regexp:\\.cn$", "regexp:x{3}"}, "a.example", true},
      {{"regexp:^a\\.", "regexp:\\.cn$", "regexp:x{3}"}, "b.example.cn", true},
      {{"regexp:^a\\.", "regexp:\\.cn$", "regexp:x{3}"}, "b.xx.cn.com", false},
      {{"ext:dlc.dat:category-ru"}, "music.yandex.ru", true},
      {{"ext:dlc.dat:category-ru"}, "vk.com", true},
      {{"ext:dlc.dat:category-ru"}, "m.vk.com", false},
      {{"ext:dlc.dat:category-ru"}, "www.gosuslugi.ru", true},
      {{"ext:dlc.dat:category-ru"}, "mail.yandex.ru", true},
      {{"ext:dlc.dat:category-ru@social"}, "vk.com", true},
      {{"ext:dlc.dat:category-ru@social"}, "yandex.ru", false},
      {{"ext:dlc.dat:ads@ads"}, "x.ads.example", true},
      {{"ext:dlc.dat:ads@ads"}, "track.example", false},
      {{"ext:dlc.dat:ads"}, "track.example", true},
  };
  for (const auto& c : cases) {
    Assets assets;
    DomainMatcher m;
    for (const auto& s : c.specs) ASSERT_TRUE(m.Add(s, assets).ok()) << s;
    EXPECT_EQ(m.Match(DomainMatcher::Normalize(c.name)), c.want)
        << c.specs.front() << " vs " << c.name;
    m.Finish();  // the compiled regular-expression set answers the same
    EXPECT_EQ(m.Match(DomainMatcher::Normalize(c.name)), c.want)
        << c.specs.front() << " vs " << c.name << " (set)";
  }
}

TEST_F(CategoryFile, CategoryFailures) {
  Assets assets;
  DomainMatcher m;
  EXPECT_EQ(m.Add("ext:dlc.dat:nothing", assets).text(),
            "domain \"ext:dlc.dat:nothing\" > dlc.dat > category \"nothing\" not found");
  EXPECT_TRUE(m.Add("ext:other.dat:ru", assets)
                  .text()
                  .starts_with("domain \"ext:other.dat:ru\" > other.dat > "));
  EXPECT_EQ(m.Add("ext:../dlc.dat:ru", assets).text(),
            "domain \"ext:../dlc.dat:ru\" > invalid asset file name \"../dlc.dat\"");
  EXPECT_EQ(m.Add("ext:dlc.dat", assets).text(),
            "domain \"ext:dlc.dat\" > expected ext:FILE:CATEGORY");
  EXPECT_EQ(m.Add("full:", assets).text(), "domain \"full:\" > empty value");
  // A category file that does not decode.
  std::ofstream(dir_.path() / "bad.dat", std::ios::binary) << "\xff\xff\xff";
  EXPECT_TRUE(
      m.Add("ext:bad.dat:x", assets).text().starts_with("domain \"ext:bad.dat:x\" > bad.dat > "));
}

TEST(IpMatcher, Table) {
  struct Case {
    std::vector<std::string> nets;
    std::string addr;
    bool want;
  };
  const Case cases[] = {
      {{"10.0.0.0/8"}, "10.255.255.255", true},
      {{"10.0.0.0/8"}, "11.0.0.0", false},
      {{"10.0.0.0/8"}, "9.255.255.255", false},
      {{"192.168.1.7"}, "192.168.1.7", true},
      {{"192.168.1.7"}, "192.168.1.8", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "8.8.8.8", false},
      {{"fc00::/7"}, "fd12:3456::1", true},
      {{"fc00::/7"}, "fe00::1", false},
      {{"::1/128"}, "::1", true},
      {{"::1/128"}, "::2", false},
      {{"127.0.0.0/8"}, "::ffff:127.0.0.1", true},  // IPv4-mapped addresses match IPv4 networks
      {{"::ffff:10.0.0.0/104"}, "10.1.2.3", true},
      {{"1.0.0.0/24", "1.0.1.0/24", "1.0.0.128/25"}, "1.0.1.255", true},  // merged neighbours
      {{"1.0.0.0/24", "1.0.2.0/24"}, "1.0.1.0", false},
      {{"255.255.255.0/24"}, "255.255.255.255", true},
  };
  for (const auto& c : cases) {
    IpMatcher m;
    for (const auto& n : c.nets) ASSERT_TRUE(m.Add(n).ok()) << n;
    m.Finish();
    IpAddr a;
    ASSERT_TRUE(IpAddr::Parse(c.addr, a)) << c.addr;
    EXPECT_EQ(m.Match(a), c.want) << c.nets.front() << " vs " << c.addr;
  }
  IpMatcher m;
  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "::/129", "x", "1.2.3.4/", "1.2.3.4/-1"}) {
    EXPECT_EQ(m.Add(bad).text(), std::string("invalid network \"") + bad + "\"");
  }
}

// Binary search over merged ranges against a plain scan of the prefixes.
TEST(IpMatcher, AgreesWithALinearScanOnManyPrefixes) {
  std::mt19937 rng(7);
  struct Net {
    uint32_t base;
    int bits;
  };
  std::vector<Net> nets;
  IpMatcher m;
  for (int i = 0; i < 2000; ++i) {
    int bits = 12 + int(rng() % 21);
    uint32_t mask = ~uint32_t(0) << (32 - bits);
    uint32_t base = rng() & mask & 0x0fffffff;  // crowd them so they overlap
    nets.push_back({base, bits});
    uint32_t b = base;
    std::string text = std::to_string(b >> 24) + "." + std::to_string(b >> 16 & 255) + "." +
                       std::to_string(b >> 8 & 255) + "." + std::to_string(b & 255) + "/" +
                       std::to_string(bits);
    ASSERT_TRUE(m.Add(text).ok()) << text;
  }
  m.Finish();
  EXPECT_LT(m.ranges(), nets.size());  // overlapping prefixes were merged
  // Random addresses, and the addresses on and just beside every network's edges.
  std::vector<uint32_t> probes;
  for (int i = 0; i < 10000; ++i) probes.push_back(rng() & 0x0fffffff);
  for (const auto& n : nets) {
    uint32_t end = n.base | ~(~uint32_t(0) << (32 - n.bits));
    for (uint32_t a : {n.base - 1, n.base, end, end + 1}) probes.push_back(a);
  }
  int hits = 0;
  for (uint32_t a : probes) {
    bool want = false;
    for (const auto& n : nets) {
      uint32_t mask = ~uint32_t(0) << (32 - n.bits);
      want = want || (a & mask) == n.base;
    }
    hits += want;
    ASSERT_EQ(m.Match(IpAddr::FromV4(a)), want) << a;
  }
  EXPECT_GT(hits, 1000);
  EXPECT_LT(hits, int(probes.size()) - 1000);
}

TEST(PortList, Table) {
  PortList p;
  ASSERT_TRUE(p.Parse("53,443, 1000-2000").ok());
  for (auto [port, want] : {std::pair{53, true},
                            {54, false},
                            {443, true},
                            {999, false},
                            {1000, true},
                            {2000, true},
                            {2001, false}}) {
    EXPECT_EQ(p.Match(uint16_t(port)), want) << port;
  }
  for (const char* bad : {"", "53,", "a", "2000-1000", "70000", "1-2-3"}) {
    EXPECT_FALSE(p.Parse(bad).ok()) << bad;
  }
}

TEST(Duration, Table) {
  using namespace std::chrono;
  EXPECT_EQ(*ParseDuration("1m"), minutes(1));
  EXPECT_EQ(*ParseDuration("300ms"), milliseconds(300));
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(*ParseDuration("1.5s"), milliseconds(1500));
  EXPECT_EQ(*ParseDuration("0"), nanoseconds(0));
  for (const char* bad : {"", "5", "1x", "m", "1m5", "-1s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

class RouterTest : public CategoryFile {
 protected:
  Router Make(const std::string& routing) {
    std::string doc = R"({"outbounds":[{"tag":"p0","protocol":"freedom"},
        {"tag":"p1","protocol":"freedom"},{"tag":"direct","protocol":"freedom"},
        {"tag":"block","protocol":"blackhole"}],"routing":)" +
                      routing + "}";
    Assets assets;
    auto config = LoadConfig(doc, assets);
    EXPECT_TRUE(config.ok()) << config.error().text();
    config_ = *config;
    return Router(config_, &health_);
  }
  std::string Pick(const Router& r, std::string_view host, uint16_t port,
                   Network net = Network::kTcp, std::string_view inbound = "",
                   std::string_view process = "") {
    std::vector<IpAddr> ips(1);
    std::string domain;
    if (!IpAddr::Parse(std::string(host), ips[0])) {
      ips.clear();
      domain = DomainMatcher::Normalize(host);
    }
    Session s{inbound, net, domain, ips, port, process};
    return config_->outbounds[r.Decide(s)].tag;
  }

  std::shared_ptr<const Config> config_;
  HealthBoard health_;
};

TEST_F(RouterTest, FirstMatchingRuleWins) {
  Router r = Make(R"({"rules":[
      {"inboundTag":["tun"],"port":"53","outboundTag":"direct"},
      {"ip":["10.0.0.0/8","::1/128"],"outboundTag":"direct"},
      {"ip":["::/0"],"outboundTag":"block"},
      {"domain":["ext:dlc.dat:category-ru","full:local.test"],"outboundTag":"direct"},
      {"process":["torrent","/opt/x/bin/app"],"outboundTag":"block"},
      {"network":"udp","port":"443","outboundTag":"block"},
      {"domain":["keyword:video"],"port":"8000-8100","outboundTag":"p1"},
      {"network":"tcp,udp","outboundTag":"p0"}]})");
  EXPECT_EQ(Pick(r, "1.1.1.1", 53, Network::kUdp, "tun"), "direct");
  EXPECT_EQ(Pick(r, "1.1.1.1", 53, Network::kUdp, "other"), "p0");
  EXPECT_EQ(Pick(r, "10.1.2.3", 443), "direct");
  EXPECT_EQ(Pick(r, "::1", 80), "direct");
  EXPECT_EQ(Pick(r, "2001:db8::5", 80), "block");
  EXPECT_EQ(Pick(r, "music.yandex.ru", 443), "direct");
  EXPECT_EQ(Pick(r, "LOCAL.test.", 443), "direct");
  EXPECT_EQ(Pick(r, "example.org", 443, Network::kTcp, "", "/usr/bin/torrent"), "block");
  EXPECT_EQ(Pick(r, "example.org", 443, Network::kTcp, "", "/opt/x/bin/app"), "block");
  EXPECT_EQ(Pick(r, "example.org", 443, Network::kTcp, "", "/usr/bin/app"), "p0");
  EXPECT_EQ(Pick(r, "example.org", 443, Network::kUdp), "block");
  EXPECT_EQ(Pick(r, "videos.example", 8080), "p1");
  EXPECT_EQ(Pick(r, "videos.example", 443), "p0");
  EXPECT_EQ(Pick(r, "example.org", 80), "p0");
}

TEST_F(RouterTest, UnmatchedTrafficTakesTheFirstOutbound) {
  Router r = Make(R"({"rules":[{"domain":["domain:x.test"],"outboundTag":"block"}]})");
  EXPECT_EQ(Pick(r, "y.test", 80), "p0");
  EXPECT_EQ(Pick(r, "a.x.test", 80), "block");
  // A domain rule never matches a bare address, an address rule never a domain (AsIs).
  Router ip = Make(R"({"rules":[{"ip":["127.0.0.0/8"],"outboundTag":"block"}]})");
  EXPECT_EQ(Pick(ip, "localhost", 80), "p0");
  EXPECT_EQ(Pick(ip, "127.0.0.1", 80), "block");
}

TEST_F(RouterTest, LeastPingFollowsTheHealthBoard) {
  Router r = Make(R"({"rules":[{"network":"tcp","balancerTag":"auto"}],
      "balancers":[{"tag":"auto","selector":["p"],"strategy":{"type":"leastPing"},
                    "fallbackTag":"p1"}]})");
  EXPECT_EQ(Pick(r, "example.org", 80), "p1");  // nothing measured yet: the fallback
  health_.Put({"p0", true, 80, ""});
  health_.Put({"p1", true, 120, ""});
  EXPECT_EQ(Pick(r, "example.org", 80), "p0");
  health_.Put({"p0", false, 0, "timed out"});
  EXPECT_EQ(Pick(r, "example.org", 80), "p1");
  health_.Put({"p0", true, 20, ""});
  EXPECT_EQ(Pick(r, "example.org", 80), "p0");
  health_.Put({"p0", false, 0, "x"});
  health_.Put({"p1", false, 0, "x"});
  EXPECT_EQ(Pick(r, "example.org", 80), "p1");
  // "direct" shares no prefix with the selector, however fast it is.
  health_.Put({"direct", true, 1, ""});
  EXPECT_EQ(Pick(r, "example.org", 80), "p1");
}

}  // namespace
}  // namespace ombrix::core
