#include "routing/ru.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/network_v4.hpp>
#include <string>

#include "routing/normalize.h"

namespace ombrix::routing {
namespace {

// The compiled-in list: canonical IPv4 prefixes, one per line, sorted by address, disjoint and
// not mergeable into fewer prefixes.
TEST(RuNetworks, FormAndOrder) {
  std::string_view text = RuNetworksText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto& nets = RuNetworks();
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), nets.size());
  EXPECT_GT(nets.size(), 5000u);

  uint64_t prev_end = 0;  // one past the last address of the previous network
  uint64_t total = 0;
  std::optional<boost::asio::ip::network_v4> prev;
  for (const auto& n : nets) {
    auto normal = Network(n);
    ASSERT_TRUE(normal.ok()) << n;
    ASSERT_EQ(*normal, n) << "not canonical";
    auto net = boost::asio::ip::make_network_v4(n);
    ASSERT_GE(net.prefix_length(), 8) << n;
    uint64_t begin = net.network().to_uint();
    uint64_t size = uint64_t{1} << (32 - net.prefix_length());
    ASSERT_GE(begin, prev_end) << n << " overlaps or is out of order";
    // Two adjacent halves of one aligned block would be one shorter prefix.
    if (prev && prev->prefix_length() == net.prefix_length() && begin == prev_end &&
        (prev->network().to_uint() & size) == 0) {
      ADD_FAILURE() << prev->to_string() << " and " << n << " make one prefix";
    }
    prev = net;
    prev_end = begin + size;
    total += size;
  }
  EXPECT_GT(total, 30'000'000u);  // tens of millions of addresses
  EXPECT_LT(total, 80'000'000u);
}

TEST(RuNetworks, ZoneMatchers) {
  EXPECT_EQ(RuDomains().size(), 9u);
  for (const auto& d : RuDomains()) {
    auto normal = Domain(d);
    ASSERT_TRUE(normal.ok()) << d;
    EXPECT_EQ(*normal, d);
  }
}

}  // namespace
}  // namespace ombrix::routing
