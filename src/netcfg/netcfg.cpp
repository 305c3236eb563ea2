/*
 * Derives interface names and filters IPv4 lists without any system calls. ParseIPv4 accepts one
 * spelling per address, which lets AppendIPv4 find duplicates by comparing text. InterfaceName
 * depends on its argument alone, so separate calls with the same tunnel name arrive at the same
 * interface.
 */
#include "netcfg/netcfg.h"

#include <algorithm>
#include <array>
#include <optional>

namespace ombrix::netcfg {

const char* const kTunnelV4 = "172.19.0.1";
const char* const kTunnelV6 = "fdfe:dcba:9876::1";

namespace {

// The four parts of a dotted-decimal IPv4 address, none with a leading zero.
std::optional<std::array<int, 4>> ParseIPv4(std::string_view s) {
  std::array<int, 4> parts{};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t start = at;
    int v = 0;
    // Stopping after three digits keeps v at 999 or less. In "1.2.3.4567" the 7 is left over and
    // the final length check rejects it.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 3) {
      v = v * 10 + (s[at] - '0');
      ++at;
    }
    size_t digits = at - start;
    if (digits == 0 || v > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    parts[size_t(i)] = v;
    if (i < 3) {
      if (at >= s.size() || s[at] != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != s.size()) return std::nullopt;
  return parts;
}

}  // namespace

std::string InterfaceName(std::string_view tunnel_name) {
  std::string out;
  bool dash = false;
  for (char c : tunnel_name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  // A leading run is dropped but a trailing one becomes a dash: " My VPN!" gives "my-vpn-".
  if (dash && !out.empty()) out += '-';
  if (out.size() > 15) out.resize(15);
  return out;
}

std::vector<std::string> AppendIPv4(std::vector<std::string> list,
                                    const std::vector<std::string>& values) {
  for (const auto& v : values) {
    auto p = ParseIPv4(v);
    if (!p || (*p)[0] == 127 || *p == std::array<int, 4>{0, 0, 0, 0}) continue;
    std::string text = std::to_string((*p)[0]) + "." + std::to_string((*p)[1]) + "." +
                       std::to_string((*p)[2]) + "." + std::to_string((*p)[3]);
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  return list;
}

}  // namespace ombrix::netcfg
