/*
 * Turns rule values as users paste them into one stored spelling, or returns a Russian error text.
 * Host names run through a chain: Host cuts away the URL parts, Lower folds the case, ToASCII
 * applies IDNA, and a pattern has the last word on the result; Domain builds on Host for its
 * "full:", "domain:" and bare forms. Network leaves parsing and printing of addresses to
 * Boost.Asio. The compiled patterns, the ICU handle and the shared errors are function-local
 * statics, built once on first use.
 */
#include "routing/normalize.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdint>
#include <optional>

namespace ombrix::routing {
namespace {

const base::Error& NotADomain() {
  static const base::Error err = base::Error::New("это не домен");
  return err;
}

RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Each label starts and ends with a letter or digit, and a one-character label passes because the
// tail is optional. An empty label does not match, so "a..b" and the empty string are turned away
// here.
const RE2& HostPattern() {
  static const RE2 re(R"(^[a-z0-9]([a-z0-9_-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9_-]*[a-z0-9])?)*$)",
                      QuietOptions());
  return re;
}

const RE2& CategoryPattern() {
  static const RE2 re(R"(^[a-z0-9!-]+(@[a-z0-9!-]+)*$)", QuietOptions());
  return re;
}

// UTS #46 for lookup: non-transitional, STD3 rules, hyphen, joiner and bidi checks. ICU
// always checks hyphens; the length checks are masked out where the result is read.
const UIDNA* Idna() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p =
        uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    // A failed open is remembered as null, and ToASCII then refuses any name.
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

constexpr uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

base::Result<std::string> ToASCII(const std::string& name) {
  const UIDNA* idna = Idna();
  if (idna == nullptr || name.size() > INT32_MAX / 4) return NotADomain();
  // The xn-- form can be longer than the UTF-8 input, hence the spare room; a result that still
  // does not fit sets a failure status and counts as no domain.
  std::string out(name.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || (info.errors & ~kLengthErrors) != 0) return NotADomain();
  out.resize(n);
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ParseBits(std::string_view text, int max, int& bits) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  return ec == std::errc() && end == text.data() + text.size() && bits >= 0 && bits <= max;
}

std::optional<boost::asio::ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

// The address with every bit after the first `bits` cleared.
boost::asio::ip::address Masked(const boost::asio::ip::address& addr, int bits) {
  auto clear = [bits](auto bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
      bytes[i] &= static_cast<unsigned char>(0xFF00 >> keep);
    }
    return bytes;
  };
  if (addr.is_v4()) return boost::asio::ip::address_v4(clear(addr.to_v4().to_bytes()));
  return boost::asio::ip::address_v6(clear(addr.to_v6().to_bytes()));
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT gives a negative value for an ill-formed sequence but has already moved i past it,
    // so the loop still advances.
    if (c < 0) c = 0xFFFD;
    c = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, n);
  }
  return out;
}

base::Result<std::string> Host(std::string_view value) {
  std::string_view h = value;
  if (size_t scheme = h.find("://"); scheme != std::string_view::npos) h.remove_prefix(scheme + 3);
  h = h.substr(0, h.find('/'));
  if (StartsWith(h, "*.")) h.remove_prefix(2);
  if (StartsWith(h, ".")) h.remove_prefix(1);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  h = h.substr(0, h.find(':'));

  OMBRIX_ASSIGN_OR_RETURN(auto ascii, ToASCII(Lower(h)));
  if (!RE2::FullMatch(ascii, HostPattern())) return NotADomain();
  return ascii;
}

base::Result<std::string> Domain(std::string_view value) {
  size_t colon = value.find(':');
  // For "example.com:443" the text before the colon matches no prefix below, so the whole value
  // goes on to Host, which drops the port.
  if (colon != std::string_view::npos) {
    std::string_view prefix = value.substr(0, colon);
    std::string_view rest = value.substr(colon + 1);
    if (prefix == "keyword") {
      if (rest.empty()) return base::Error::New("пустое слово");
      return "keyword:" + Lower(rest);
    }
    if (prefix == "regexp") {
      // Compiled only to check it. The text is stored unchanged, since lower-casing would turn \D
      // into \d.
      RE2 re(rest, QuietOptions());
      if (!re.ok()) return base::Error::New("неверное регулярное выражение");
      return std::string(value);
    }
    if (prefix == "full" || prefix == "domain") {
      OMBRIX_ASSIGN_OR_RETURN(auto h, Host(rest));
      return std::string(prefix) + ":" + h;
    }
  }
  OMBRIX_ASSIGN_OR_RETURN(auto h, Host(value));
  return "domain:" + h;
}

base::Result<std::string> Network(std::string_view value) {
  static const base::Error bad = base::Error::New("это не IP-адрес и не сеть вида 10.0.0.0/8");
  if (size_t slash = value.find('/'); slash != std::string_view::npos) {
    std::string_view addr_text = value.substr(0, slash);
    if (addr_text.find('%') != std::string_view::npos) return bad;  // no zones in a network
    auto addr = ParseAddress(addr_text);
    int bits = 0;
    if (!addr || !ParseBits(value.substr(slash + 1), addr->is_v4() ? 32 : 128, bits)) return bad;
    return Masked(*addr, bits).to_string() + "/" + std::to_string(bits);
  }
  std::string_view addr_text = value;
  if (size_t zone = value.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == value.size()) return bad;  // an empty zone
    // The zone is checked and then dropped: "fe80::1%eth0" is stored as "fe80::1/128".
    addr_text = value.substr(0, zone);
    if (addr_text.find(':') == std::string_view::npos) return bad;  // zones are IPv6 only
  }
  auto addr = ParseAddress(addr_text);
  if (!addr) return bad;
  return addr->to_string() + (addr->is_v4() ? "/32" : "/128");
}

base::Result<std::string> Process(std::string_view value) {
  if (value.find_first_of("\n\r\t") != std::string_view::npos) {
    return base::Error::New("неверное имя программы");
  }
  return std::string(value);
}

base::Result<std::string> Category(std::string_view value) {
  // Has to go before the pattern check, which allows no colon.
  if (StartsWith(value, "geosite:")) value.remove_prefix(8);
  std::string name = Lower(value);
  if (!RE2::FullMatch(name, CategoryPattern())) return base::Error::New("неверное имя категории");
  return name;
}

}  // namespace ombrix::routing
