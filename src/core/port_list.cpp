#include "core/port_list.h"

#include <charconv>

#include "base/quote.h"

namespace ombrix::core {

namespace {

bool ParseNumber(std::string_view s, uint16_t& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  int v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 65535) return false;
  out = uint16_t(v);
  return true;
}

}  // namespace

base::Error PortList::Parse(std::string_view whole) {
  ranges_.clear();
  auto bad = [&] { return base::Errorf("invalid port list {}", base::QuoteAbbreviated(whole)); };
  std::string_view text = whole;
  if (text.empty()) return bad();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return bad();
    uint16_t lo = 0, hi = 0;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!ParseNumber(item, lo)) return bad();
      hi = lo;
    } else if (!ParseNumber(item.substr(0, dash), lo) || !ParseNumber(item.substr(dash + 1), hi) ||
               lo > hi) {
      return bad();
    }
    ranges_.emplace_back(lo, hi);
  }
  return {};
}

bool PortList::Match(uint16_t port) const {
  for (const auto& [lo, hi] : ranges_) {
    if (port >= lo && port <= hi) return true;
  }
  return false;
}

}  // namespace ombrix::core
