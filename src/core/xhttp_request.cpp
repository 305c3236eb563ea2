#include "core/xhttp_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace ombrix::core {

namespace {

constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

bool HasField(const XhttpClientSettings& s, std::string_view name) {
  return std::any_of(s.headers.begin(), s.headers.end(),
                     [&](const auto& h) { return base::EqualFold(h.first, name); });
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

}  // namespace

size_t PickInRange(const SizeRange& range) {
  if (range.to <= range.from) return range.from;
  std::string r = base::RandomBytes(8);
  uint64_t n = 0;
  std::memcpy(&n, r.data(), sizeof n);
  return range.from + size_t(n % (uint64_t(range.to - range.from) + 1));
}

std::string NewXhttpSession() {
  std::string raw = base::RandomBytes(16);
  raw[6] = char((raw[6] & 0x0f) | 0x40);
  raw[8] = char((raw[8] & 0x3f) | 0x80);
  std::string hex = base::Hex(raw);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string XhttpTarget(const XhttpClientSettings& s, const std::string& session,
                        std::optional<uint64_t> seq) {
  std::string target = s.path + session;
  if (seq) target += fmt::format("/{}", *seq);
  if (!s.query.empty()) target += "?" + s.query;
  return target;
}

std::vector<std::pair<std::string, std::string>> XhttpFields(const XhttpClientSettings& s) {
  std::vector<std::pair<std::string, std::string>> fields = {{"Host", s.host}};
  fields.insert(fields.end(), s.headers.begin(), s.headers.end());
  if (!HasField(s, "user-agent")) fields.emplace_back("User-Agent", kBrowserAgent);
  if (!HasField(s, "referer")) {
    fields.emplace_back("Referer", fmt::format("{}://{}{}?x_padding={}", s.tls ? "https" : "http",
                                               s.host, s.path,
                                               std::string(PickInRange(s.xhttp.padding), 'X')));
  }
  return fields;
}

std::string XhttpHead(const XhttpClientSettings& s, const std::string& method,
                      const std::string& target, std::optional<size_t> content_length) {
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : XhttpFields(s)) head += name + ": " + value + "\r\n";
  if (content_length) head += fmt::format("Content-Length: {}\r\n", *content_length);
  head += "\r\n";
  return head;
}

H2Request XhttpH2Request(const XhttpClientSettings& s, const std::string& method,
                         const std::string& target, bool streaming) {
  H2Request r;
  r.method = method;
  r.scheme = s.tls ? "https" : "http";
  r.path = target;
  r.body = method != "GET";
  for (auto& [name, value] : XhttpFields(s)) {
    std::string lower = Lower(name);
    if (lower == "host") {
      r.authority = value;
    } else if (lower != "connection" && lower != "keep-alive" && lower != "transfer-encoding" &&
               lower != "upgrade" && lower != "te" && lower != "proxy-connection") {
      r.headers.emplace_back(lower, value);
    }
  }
  if (streaming && !s.xhttp.no_grpc_header) r.headers.emplace_back("content-type", "application/grpc");
  return r;
}

}  // namespace ombrix::core
