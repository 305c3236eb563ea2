#include <gtest/gtest.h>

#include "base/json_full.h"
#include "corecfg/corecfg.h"
#include "ombrix/build_settings.h"

namespace ombrix::corecfg {
namespace {

using base::Json;

std::vector<Server> ThreeServers() {
  return {
      {"Амстердам", Json::parse(R"({"protocol": "socks", "tag": "proxy",
          "settings": {"servers": [{"address": "127.0.0.1", "port": 1080}]}})")},
      {"Хельсинки", Json::parse(R"({"protocol": "http",
          "settings": {"servers": [{"address": "127.0.0.1", "port": 3128}]}})")},
      {"Амстердам", Json::parse(R"({"protocol": "socks", "tag": "other",
          "settings": {"servers": [{"address": "127.0.0.1", "port": 1081}]}})")},
  };
}

Json build(const std::vector<Server>& servers, const Options& o) {
  auto text = Build(servers, o);
  EXPECT_TRUE(text.ok()) << text.error().text();
  if (!text.ok()) return Json();
  return Json::parse(*text);
}

const Json kTunDNS = R"({"type": "field", "inboundTag": ["tun"], "port": "53",
                         "outboundTag": "dns-out"})"_json;
const Json kPrivate = R"({"type": "field", "outboundTag": "direct", "ip": ["10.0.0.0/8",
    "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
    "fc00::/7", "fe80::/10", "::1/128"]})"_json;
const Json kNoIPv6 = R"({"type": "field", "ip": ["::/0"], "outboundTag": "block"})"_json;
const Json kQuic =
    R"({"type": "field", "network": "udp", "port": "443", "outboundTag": "block"})"_json;

Json rule(const char* members) {
  Json r = Json::parse(members);
  r["type"] = "field";
  return r;
}

struct RulesCase {
  const char* name;
  Options options;
  std::vector<Json> want;
};

TEST(Build, RuleOrder) {
  Route proxy_domains{{"domain:example.org"}, {}, {}, Action::kProxy};
  Route direct_nets{{}, {"203.0.113.0/24"}, {}, Action::kDirect};
  Route block_all{{"keyword:ads"}, {"198.51.100.0/24"}, {"tracker.exe"}, Action::kBlock};
  Route direct_process{{}, {}, {"/usr/bin/steam"}, Action::kDirect};
  std::vector<RulesCase> cases = {
      {"proxy by default, no routes, selected",
       {.selected = "Хельсинки"},
       {kTunDNS, kPrivate, kNoIPv6, kQuic, rule(R"({"network": "tcp,udp", "outboundTag": "p1"})")}},
      {"proxy by default, no routes, automatic",
       {},
       {kTunDNS, kPrivate, kNoIPv6, kQuic,
        rule(R"({"network": "tcp,udp", "balancerTag": "auto"})")}},
      {"direct by default with a proxied domain and system DNS",
       {.routes = {proxy_domains},
        .default_action = Action::kDirect,
        .dns = {"192.0.2.1", "192.0.2.2"}},
       {kTunDNS, rule(R"({"inboundTag": ["dns"], "ip": ["192.0.2.1", "192.0.2.2"],
                 "outboundTag": "direct"})"),
        rule(R"({"inboundTag": ["dns"], "balancerTag": "auto"})"), kPrivate, kNoIPv6, kQuic,
        rule(R"({"domain": ["domain:example.org"], "balancerTag": "auto"})"),
        rule(R"({"network": "tcp,udp", "outboundTag": "direct"})")}},
      {"QUIC rule waits for the first proxied route",
       {.selected = "Амстердам", .routes = {direct_nets, block_all, proxy_domains, direct_process}},
       {kTunDNS, kPrivate, kNoIPv6, rule(R"({"ip": ["203.0.113.0/24"], "outboundTag": "direct"})"),
        rule(R"({"domain": ["keyword:ads"], "outboundTag": "block"})"),
        rule(R"({"ip": ["198.51.100.0/24"], "outboundTag": "block"})"),
        rule(R"({"process": ["tracker.exe"], "outboundTag": "block"})"), kQuic,
        rule(R"({"domain": ["domain:example.org"], "outboundTag": "p2"})"),
        rule(R"({"process": ["/usr/bin/steam"], "outboundTag": "direct"})"),
        rule(R"({"network": "tcp,udp", "outboundTag": "p2"})")}},
      {"block by default without proxied routes has no QUIC rule",
       {.selected = "Хельсинки", .routes = {direct_process}, .default_action = Action::kBlock},
       {kTunDNS, rule(R"({"inboundTag": ["dns"], "outboundTag": "p1"})"), kPrivate, kNoIPv6,
        rule(R"({"process": ["/usr/bin/steam"], "outboundTag": "direct"})"),
        rule(R"({"network": "tcp,udp", "outboundTag": "block"})")}},
  };
  for (const RulesCase& c : cases) {
    Json doc = build(ThreeServers(), c.options);
    EXPECT_EQ(doc["routing"]["rules"], Json(c.want)) << c.name << "\n"
                                                     << doc["routing"]["rules"].dump(2);
  }
}

TEST(Build, DNSServers) {
  Route proxy_domains{{"domain:example.org", "full:a.example"}, {}, {}, Action::kProxy};
  Route direct_domains{{"domain:example.ru"}, {"198.51.100.0/24"}, {}, Action::kDirect};
  Route block_domains{{"domain:ads.example"}, {}, {}, Action::kBlock};
  struct Case {
    const char* name;
    Options options;
    Json want;
    bool system_rule;
  } cases[] = {
      {"direct default with proxied domains",
       {.routes = {proxy_domains, block_domains, proxy_domains},
        .default_action = Action::kDirect,
        .dns = {"192.0.2.1"}},
       R"([{"address": "https://1.1.1.1/dns-query", "skipFallback": true,
            "domains": ["domain:example.org", "full:a.example", "domain:example.org",
                        "full:a.example"]},
           {"address": "https://8.8.8.8/dns-query", "skipFallback": true,
            "domains": ["domain:example.org", "full:a.example", "domain:example.org",
                        "full:a.example"]},
           "192.0.2.1"])"_json,
       true},
      {"direct default without proxied domains",
       {.routes = {direct_domains},
        .default_action = Action::kDirect,
        .dns = {"192.0.2.1", "192.0.2.2"}},
       R"(["192.0.2.1", "192.0.2.2"])"_json,
       true},
      {"proxy default with direct domains",
       {.routes = {proxy_domains, direct_domains}, .dns = {"192.0.2.1", "192.0.2.2"}},
       R"([{"address": "192.0.2.1", "port": 53, "domains": ["domain:example.ru"],
            "skipFallback": true},
           {"address": "192.0.2.2", "port": 53, "domains": ["domain:example.ru"],
            "skipFallback": true},
           "https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"])"_json,
       true},
      {"direct default without system DNS",
       {.routes = {proxy_domains}, .default_action = Action::kDirect},
       R"(["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"])"_json,
       false},
      {"block routes contribute nothing",
       {.routes = {block_domains}, .dns = {"192.0.2.1"}},
       R"(["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"])"_json,
       false},
  };
  for (const Case& c : cases) {
    Json doc = build(ThreeServers(), c.options);
    EXPECT_EQ(doc["dns"]["servers"], c.want) << c.name << "\n" << doc["dns"]["servers"].dump(2);
    EXPECT_EQ(doc["dns"]["tag"], "dns");
    EXPECT_EQ(doc["dns"]["queryStrategy"], "UseIPv4");
    bool has_system_rule = false;
    for (const Json& r : doc["routing"]["rules"]) {
      if (r.contains("ip") && r.value("inboundTag", Json()) == Json::array({"dns"})) {
        has_system_rule = true;
        EXPECT_EQ(r["ip"], Json(c.options.dns)) << c.name;
      }
    }
    EXPECT_EQ(has_system_rule, c.system_rule) << c.name;
  }
}

TEST(Build, SelectionAndBalancer) {
  struct Case {
    const char* name;
    std::string selected, fallback;
    const char* target;       // the final rule's outboundTag, or nullptr for the balancer
    const char* fallbackTag;  // the balancer's fallback when automatic
  } cases[] = {
      {"the later of two equal names wins", "Амстердам", "", "p2", nullptr},
      {"names are case-sensitive", "амстердам", "", nullptr, "p0"},
      {"an unknown name makes it automatic", "Рим", "", nullptr, "p0"},
      {"fallback names a server", "", "Хельсинки", nullptr, "p1"},
      {"fallback takes the later of equal names", "", "Амстердам", nullptr, "p2"},
      {"unknown fallback is the first server", "", "Рим", nullptr, "p0"},
  };
  for (const Case& c : cases) {
    Json doc = build(ThreeServers(), {.selected = c.selected, .fallback = c.fallback});
    const Json& last = doc["routing"]["rules"].back();
    if (c.target != nullptr) {
      EXPECT_EQ(last["outboundTag"], c.target) << c.name;
      EXPECT_FALSE(doc["routing"].contains("balancers")) << c.name;
    } else {
      EXPECT_EQ(last["balancerTag"], "auto") << c.name;
      EXPECT_EQ(doc["routing"]["balancers"], Json::parse(fmt::format(
                                                 R"([{{"tag": "auto", "selector": ["p"],
                 "strategy": {{"type": "leastPing"}}, "fallbackTag": "{}"}}])",
                                                 c.fallbackTag)))
          << c.name;
    }
  }
}

TEST(Build, NoServers) {
  auto doc = Build({}, {.selected = "x"});
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(doc.error().Is(ErrNoServers));
  EXPECT_EQ(doc.error().text(), "no servers");
}

TEST(Build, OutboundsAreTaggedCopiesAndBound) {
  std::vector<Server> servers = ThreeServers();
  (*servers[1].outbound)["streamSettings"] =
      R"({"network": "tcp", "sockopt": {"tcpFastOpen": true, "mark": 3}})"_json;
  (*servers[2].outbound)["streamSettings"] = "not an object";
  const std::vector<Server> before = servers;

  Json doc = build(servers, {.mark = 255, .interface_name = "eth0"});
  EXPECT_EQ(servers, before) << "the caller's outbounds must stay untouched";
  const Json& out = doc["outbounds"];
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i]["tag"], Tag(i));
    EXPECT_EQ(out[i]["protocol"], (*servers[i].outbound)["protocol"]);
    EXPECT_EQ(out[i]["settings"], (*servers[i].outbound)["settings"]);
    EXPECT_EQ(out[i]["streamSettings"]["sockopt"]["mark"], 255);
    EXPECT_EQ(out[i]["streamSettings"]["sockopt"]["interface"], "eth0");
  }
  EXPECT_EQ(out[1]["streamSettings"]["network"], "tcp");
  EXPECT_EQ(out[1]["streamSettings"]["sockopt"]["tcpFastOpen"], true);
  EXPECT_EQ(out[3], R"({"tag": "direct", "protocol": "freedom",
                        "streamSettings": {"sockopt": {"mark": 255, "interface": "eth0"}}})"_json);
  EXPECT_EQ(out[4], R"({"tag": "block", "protocol": "blackhole"})"_json);
  EXPECT_EQ(out[5], R"({"tag": "dns-out", "protocol": "dns"})"_json);

  // Unbound: outbounds are passed on as they are, only re-tagged.
  Json plain = build(servers, {.interface_name = ""});
  EXPECT_EQ(plain["outbounds"][2]["streamSettings"], "not an object");
  EXPECT_EQ(plain["outbounds"][3], R"({"tag": "direct", "protocol": "freedom"})"_json);
  Json only_mark = build(servers, {.mark = 7});
  EXPECT_EQ(only_mark["outbounds"][0]["streamSettings"], R"({"sockopt": {"mark": 7}})"_json);
}

TEST(Build, FixedMembers) {
  Json doc = build(ThreeServers(), {.selected = "Хельсинки"});
  EXPECT_FALSE(doc.contains("inbounds"));
  EXPECT_EQ(doc["log"], R"({"loglevel": "error", "access": "none", "dnsLog": false})"_json);
  EXPECT_EQ(doc["routing"]["domainStrategy"], "AsIs");
  EXPECT_EQ(doc["observatory"], Json({{"subjectSelector", Json::array({"p"})},
                                      {"probeUrl", settings::kCheckURL},
                                      {"probeInterval", "1m"},
                                      {"enableConcurrency", true}}));
  EXPECT_EQ(doc["stats"], Json::object());
  EXPECT_EQ(doc["policy"],
            R"({"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}})"_json);

  Json tun = build(ThreeServers(), {.tun = "Ombrix Connect", .verbose = true});
  EXPECT_EQ(tun["log"], R"({"loglevel": "info"})"_json);
  EXPECT_EQ(tun["inbounds"], R"([{"tag": "tun", "protocol": "tun", "port": 0,
      "settings": {"name": "Ombrix Connect", "mtu": 1500},
      "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"],
                   "routeOnly": true}}])"_json);
}

TEST(Build, EqualInputsGiveIdenticalSortedIndentedBytes) {
  Options o{.selected = "Хельсинки",
            .tun = "Ombrix Connect",
            .interface_name = "eth0",
            .routes = {{{"domain:example.ru"}, {"198.51.100.0/24"}, {"a.exe"}, Action::kDirect}},
            .dns = {"192.0.2.1"}};
  auto first = Build(ThreeServers(), o);
  auto second = Build(ThreeServers(), Options(o));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  // Two blanks per level and members in lexicographic order at every level: re-encoding the
  // parsed text through the sorted writer gives the very same bytes.
  EXPECT_EQ(*first, Json::parse(*first).dump(2));
  EXPECT_EQ(first->rfind("{\n  \"dns\": {\n    \"queryStrategy\"", 0), 0u) << *first;

  o.selected = "Амстердам";
  auto other = Build(ThreeServers(), o);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*first, *other);
}

TEST(Build, TextThatIsNotUTF8IsWrittenAsReplacementCharacters) {
  std::vector<Server> servers = ThreeServers();
  (*servers[0].outbound)["settings"] = std::string("\xff\xfe");
  auto doc = Build(servers, {});
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_NE(doc->find("\"settings\": \"\uFFFD\uFFFD\""), std::string::npos) << *doc;
  auto probe = Probe(servers[0], {});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_NE(probe->find("\"settings\":\"\uFFFD\uFFFD\""), std::string::npos) << *probe;
}

TEST(Probe, CompactSingleOutboundDocument) {
  Server s = ThreeServers()[1];
  (*s.outbound)["streamSettings"] = R"({"sockopt": {"tcpFastOpen": true}})"_json;
  auto doc = Probe(s, {.selected = "ignored", .tun = "ignored", .mark = 9, .interface_name = "wlan0"});
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(*doc,
            R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"http","settings":{"servers":)"
            R"([{"address":"127.0.0.1","port":3128}]},"streamSettings":{"sockopt":)"
            R"({"interface":"wlan0","mark":9,"tcpFastOpen":true}},"tag":"proxy"}]})");
  EXPECT_FALSE(s.outbound->contains("tag"));

  auto unbound = Probe(ThreeServers()[0], {});
  ASSERT_TRUE(unbound.ok());
  EXPECT_EQ(Json::parse(*unbound)["outbounds"][0]["tag"], "proxy");
  EXPECT_FALSE(Json::parse(*unbound)["outbounds"][0].contains("streamSettings"));
}

}  // namespace
}  // namespace ombrix::corecfg
