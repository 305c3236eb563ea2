/*
 * Turns network prefixes into inclusive first-to-last address ranges and tests addresses against
 * them. Add appends a range per prefix, Finish sorts and merges them, and Match searches the list
 * of the address's family. Match relies on the order Finish sets up, so it must come after it.
 * IPv4-mapped IPv6 input is folded into IPv4 both when adding and when parsing, so the two
 * spellings match each other.
 */
#include "core/ip_matcher.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <string>

#include "base/quote.h"

namespace ombrix::core {

IpAddr IpAddr::FromV6(const std::array<uint8_t, 16>& b) {
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  if (mapped)
    return FromV4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  IpAddr a;
  a.is_v4 = false;
  // The first byte ends up most significant, so numeric order equals address order.
  for (uint8_t x : b) a.v6 = a.v6 << 8 | x;
  return a;
}

bool IpAddr::Parse(std::string_view text, IpAddr& out) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (addr.is_v4()) {
    out = FromV4(addr.to_v4().to_uint());
  } else {
    out = FromV6(addr.to_v6().to_bytes());
  }
  return true;
}

base::Error IpMatcher::Add(std::string_view cidr) {
  auto bad = [&] { return base::Errorf("invalid network {}", base::QuoteAbbreviated(cidr)); };
  size_t slash = cidr.find('/');
  std::string_view host = cidr.substr(0, slash);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return bad();
  int max_bits = addr.is_v4() ? 32 : 128;
  int bits = max_bits;
  if (slash != std::string_view::npos) {
    std::string_view len = cidr.substr(slash + 1);
    // The length must be all digits up to the end: "/", "/8x" and "/33" on IPv4 are refused.
    auto [end, err] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (err != std::errc() || end != len.data() + len.size() || bits < 0 || bits > max_bits) {
      return bad();
    }
  }
  if (addr.is_v4()) {
    uint32_t a = addr.to_v4().to_uint();
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    v4_.emplace_back(a & mask, (a & mask) | ~mask);
    return {};
  }
  IpAddr a = IpAddr::FromV6(addr.to_v6().to_bytes());
  if (a.is_v4) {  // an IPv4-mapped network: the low 32 bits carry the IPv4 prefix
    int v4bits = std::max(0, bits - 96);
    uint32_t mask = v4bits == 0 ? 0 : ~uint32_t(0) << (32 - v4bits);
    v4_.emplace_back(a.v4 & mask, (a.v4 & mask) | ~mask);
    return {};
  }
  unsigned __int128 all = ~static_cast<unsigned __int128>(0);
  unsigned __int128 mask = bits == 0 ? 0 : all << (128 - bits);
  v6_.emplace_back(a.v6 & mask, (a.v6 & mask) | ~mask);
  return {};
}

namespace {

template <class T>
void Merge(std::vector<std::pair<T, T>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> out;
  for (const auto& r : ranges) {
    // Adjacent ranges join too: 10-19 and 20-29 become 10-29. The test for the highest value comes
    // first because adding 1 to it would wrap to 0.
    if (!out.empty() && (out.back().second == ~T(0) || r.first <= out.back().second + 1)) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  ranges = std::move(out);
}

template <class T>
bool Contains(const std::vector<std::pair<T, T>>& ranges, T x) {
  // Finds the first range starting after x; since ranges are disjoint, only the one before it can
  // hold x.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), x,
                             [](T v, const std::pair<T, T>& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return x <= it->second;
}

}  // namespace

void IpMatcher::Finish() {
  Merge(v4_);
  Merge(v6_);
}

bool IpMatcher::Match(const IpAddr& addr) const {
  return addr.is_v4 ? Contains(v4_, addr.v4) : Contains(v6_, addr.v6);
}

}  // namespace ombrix::core
