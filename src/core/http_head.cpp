#include "core/http_head.h"

#include <charconv>

#include "base/strings.h"

namespace ombrix::core {

namespace {}  // namespace

std::optional<std::string_view> RequestHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

base::Result<RequestHead> ParseRequestHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return base::Error::New("malformed request");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
    return base::Error::New("malformed request line");
  }
  RequestHead r;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (!r.version.starts_with("HTTP/1.")) return base::Error::New("unsupported HTTP version");
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::Error::New("malformed header");
    r.headers.emplace_back(std::string(base::Trim(h.substr(0, colon), " \t\r")),
                           std::string(base::Trim(h.substr(colon + 1), " \t\r")));
  }
  return r;
}

base::Result<int> ParseStatusLine(std::string_view head) {
  // "HTTP/1.1 200 ..." : the code is the three digits after the first blank.
  if (!head.starts_with("HTTP/1.")) return base::Error::New("malformed response");
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos || head.size() < sp + 4) {
    return base::Error::New("malformed response");
  }
  int code = 0;
  auto [end, ec] = std::from_chars(head.data() + sp + 1, head.data() + sp + 4, code);
  if (ec != std::errc() || end != head.data() + sp + 4 || code < 100) {
    return base::Error::New("malformed response");
  }
  return code;
}

std::optional<std::string_view> ResponseHeader(std::string_view head, std::string_view name) {
  size_t eol = head.find("\r\n");
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::EqualFold(base::Trim(line.substr(0, colon), " \t"), name)) {
      return base::Trim(line.substr(colon + 1), " \t");
    }
  }
  return std::nullopt;
}

bool IsHeaderName(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsHeaderValue(std::string_view value) {
  for (char c : value) {
    if ((uint8_t(c) < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

base::Result<Target> ParseAuthority(std::string_view a, std::optional<uint16_t> default_port) {
  auto bad = [&] { return base::Errorf("invalid address \"{}\"", a); };
  Target t;
  std::string_view port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return bad();
    t.host = a.substr(1, close - 1);
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      port = after.substr(1);
    }
  } else {
    size_t colon = a.rfind(':');
    if (colon != std::string_view::npos && a.find(':') != colon) return bad();  // bare IPv6
    t.host = a.substr(0, colon);
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
  }
  if (t.host.empty()) return bad();
  if (port.empty()) {
    if (!default_port) return bad();
    t.port = *default_port;
    return t;
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return bad();
  t.port = uint16_t(p);
  return t;
}

}  // namespace ombrix::core
