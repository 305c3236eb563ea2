/*
 * Feeds literal JSON bodies to ParseServers and checks which entries survive, how they are named
 * and how errors are prefixed, then fixes the exact tag and counter strings. Tags and counters
 * share the p-plus-index form, so changing one means changing the other.
 */
#include <gtest/gtest.h>

#include "base/json_full.h"
#include "corecfg/corecfg.h"

namespace ombrix::corecfg {
namespace {

using base::Json;

// The first two entries have no outbound tagged proxy and are dropped, yet the unnamed third is
// still called number 3: the fallback name counts input positions from one, not kept servers.
TEST(ParseServers, NamesCountSkippedPositions) {
  auto servers = ParseServers(R"([
    {"remarks": "Без прокси", "outbounds": [{"tag": "direct", "protocol": "freedom"}]},
    {"remarks": "", "outbounds": []},
    {"remarks": "", "outbounds": [{"tag": "direct"}, {"tag": "proxy", "protocol": "socks"}]},
    {"remarks": "Амстердам", "outbounds": [{"tag": "proxy", "protocol": "http"}]}
  ])");
  ASSERT_TRUE(servers.ok()) << servers.error().text();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].name, "Сервер 3");
  EXPECT_EQ(*(*servers)[0].outbound, Json::parse(R"({"tag": "proxy", "protocol": "socks"})"));
  EXPECT_EQ((*servers)[1].name, "Амстердам");
}

// Member names match whatever their case. The first outbound tagged proxy wins, so n is 1, and the
// numeric tag after it does not fail the body.
TEST(ParseServers, TakesFirstProxyOutboundAndIgnoresOtherMembers) {
  auto servers = ParseServers(R"([{
    "Remarks": "Хельсинки", "id": 7,
    "OUTBOUNDS": [{"tag": "proxy", "protocol": "socks", "n": 1},
                  {"tag": "proxy", "protocol": "socks", "n": 2},
                  {"tag": 5}]
  }])");
  ASSERT_TRUE(servers.ok()) << servers.error().text();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].name, "Хельсинки");
  EXPECT_EQ((*(*servers)[0].outbound)["n"], 1);
}

TEST(ParseServers, EmptyListIsNotAnError) {
  for (const char* body : {"[]", "null", R"([{"remarks": "x"}])"}) {
    auto servers = ParseServers(body);
    ASSERT_TRUE(servers.ok()) << body << ": " << servers.error().text();
    EXPECT_TRUE(servers->empty()) << body;
  }
}

TEST(ParseServers, BodiesThatDoNotDecodeFailWithPrefix) {
  for (const char* body :
       {"", "{}", "[1]", R"([{"remarks": 5, "outbounds": []}])",
        R"([{"outbounds": {"tag": "proxy"}}])", R"([{"outbounds": ["x"]}])", "[{"}) {
    auto servers = ParseServers(body);
    ASSERT_FALSE(servers.ok()) << body;
    // Searching backwards from position 0 can match only at the very start, so the prefix must
    // open the message.
    EXPECT_EQ(servers.error().text().rfind("core configs: ", 0), 0u)
        << body << ": " << servers.error().text();
  }
}

TEST(Tag, IsPAndTheDecimalIndex) {
  EXPECT_EQ(Tag(0), "p0");
  EXPECT_EQ(Tag(12), "p12");
}

// Counters follow index order in both directions, and zero servers give two empty lists.
TEST(TrafficCounters, NamesEveryServerOutbound) {
  auto [up, down] = TrafficCounters(2);
  EXPECT_EQ(up, (std::vector<std::string>{"outbound>>>p0>>>traffic>>>uplink",
                                          "outbound>>>p1>>>traffic>>>uplink"}));
  EXPECT_EQ(down, (std::vector<std::string>{"outbound>>>p0>>>traffic>>>downlink",
                                            "outbound>>>p1>>>traffic>>>downlink"}));
  auto [none_up, none_down] = TrafficCounters(0);
  EXPECT_TRUE(none_up.empty());
  EXPECT_TRUE(none_down.empty());
}

}  // namespace
}  // namespace ombrix::corecfg
