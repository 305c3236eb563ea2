// A set of IPv4 and IPv6 networks held as sorted, merged address ranges: a look-up is one
// binary search, however many prefixes were added.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ombrix::core {

// An address in a family-neutral form: IPv4 addresses (and IPv4-mapped IPv6 ones) use v4.
struct IpAddr {
  bool is_v4 = true;
  uint32_t v4 = 0;
  unsigned __int128 v6 = 0;

  static bool Parse(std::string_view text, IpAddr& out);
  static IpAddr FromV4(uint32_t host_order) { return IpAddr{true, host_order, 0}; }
  static IpAddr FromV6(const std::array<uint8_t, 16>& bytes);
};

class IpMatcher {
 public:
  // "10.0.0.0/8", "fc00::/7" or a single address.
  base::Error Add(std::string_view cidr);
  // Sorts and merges the ranges; call once after the last Add.
  void Finish();

  bool Match(const IpAddr& addr) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }
  size_t ranges() const { return v4_.size() + v6_.size(); }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<unsigned __int128, unsigned __int128>> v6_;
};

}  // namespace ombrix::core
