// The "xhttpSettings" (or "splithttpSettings") of an outbound's stream settings.
#include <algorithm>
#include <charconv>

#include "base/json_full.h"
#include "base/quote.h"
#include "base/strings.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/http_head.h"
#include "core/json_read.h"

namespace ombrix::core {

namespace {

constexpr size_t kMaxRangeValue = 64 << 20;

base::Result<size_t> ParseCount(std::string_view text) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Errorf("{} is not a number", base::QuoteAbbreviated(std::string(text)));
  }
  return v;
}

// A number, a text "N" or "FROM-TO", or an object {"from": FROM, "to": TO}.
base::Error ReadRange(const Json& obj, std::string_view key, SizeRange& out, size_t min) {
  const Json* j = Field(obj, key);
  if (j == nullptr) return {};
  SizeRange r;
  auto fail = [&](std::string why) { return Chain(key, base::Error::New(std::move(why))); };
  if (j->is_number_integer()) {
    if (j->get<int64_t>() < 0) return fail("must not be negative");
    r.from = r.to = std::min<uint64_t>(j->get<uint64_t>(), kMaxRangeValue + 1);
  } else if (j->is_string()) {
    std::string text = j->get<std::string>();
    size_t dash = text.find('-');
    auto from = ParseCount(std::string_view(text).substr(0, dash));
    if (!from.ok()) return Chain(key, from.error());
    r.from = r.to = *from;
    if (dash != std::string::npos) {
      auto to = ParseCount(std::string_view(text).substr(dash + 1));
      if (!to.ok()) return Chain(key, to.error());
      r.to = *to;
    }
  } else if (j->is_object()) {
    int64_t from = 0, to = 0;
    OMBRIX_RETURN_IF_ERROR(Chain(key, ReadInt(*j, "from", from)));
    OMBRIX_RETURN_IF_ERROR(Chain(key, ReadInt(*j, "to", to)));
    if (from < 0 || to < 0) return fail("must not be negative");
    r.from = size_t(from);
    r.to = size_t(to);
  } else {
    return fail(fmt::format("expected a number or a range, got {}", TypeName(*j)));
  }
  if (r.from > r.to) return fail(fmt::format("the range {}-{} runs backwards", r.from, r.to));
  if (r.to > kMaxRangeValue) return fail("out of range");
  if (r.from < min) return fail(fmt::format("must be at least {}", min));
  out = r;
  return {};
}

base::Error LoadXhttpFields(const Json& x, TransportSettings& t, bool nested) {
  OMBRIX_RETURN_IF_ERROR(ReadString(x, "path", t.path));
  OMBRIX_RETURN_IF_ERROR(ReadString(x, "host", t.host));
  std::string mode;
  OMBRIX_RETURN_IF_ERROR(ReadString(x, "mode", mode));
  if (mode == "packet-up" || (mode.empty() || mode == "auto")) {
    if (!nested || !mode.empty()) {
      t.xhttp.mode = XhttpMode::kPacketUp;
      t.xhttp.mode_auto = mode != "packet-up";
    }
  } else if (mode == "stream-up") {
    t.xhttp.mode = XhttpMode::kStreamUp;
    t.xhttp.mode_auto = false;
  } else if (mode == "stream-one") {
    t.xhttp.mode = XhttpMode::kStreamOne;
    t.xhttp.mode_auto = false;
  } else {
    return Chain("mode", base::Errorf("unknown mode {}", base::QuoteAbbreviated(mode)));
  }
  OMBRIX_ASSIGN_OR_RETURN(auto headers, ReadObject(x, "headers"));
  if (headers != nullptr) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return base::Errorf("headers: {}: expected a string", name);
      std::string v = value.get<std::string>();
      if (!IsHeaderName(name)) {
        return base::Errorf("headers: {} is not a header name", base::QuoteAbbreviated(name));
      }
      if (!IsHeaderValue(v)) return base::Errorf("headers: {}: the value holds a control character", name);
      if (base::EqualFold(name, "host")) {
        if (t.host.empty()) t.host = v;
      } else {
        t.headers.emplace_back(name, v);
      }
    }
  }
  OMBRIX_RETURN_IF_ERROR(ReadRange(x, "xPaddingBytes", t.xhttp.padding, 0));
  OMBRIX_RETURN_IF_ERROR(ReadRange(x, "scMaxEachPostBytes", t.xhttp.max_post, 1));
  OMBRIX_RETURN_IF_ERROR(ReadRange(x, "scMinPostsIntervalMs", t.xhttp.min_post_interval, 0));
  OMBRIX_RETURN_IF_ERROR(ReadBool(x, "noGRPCHeader", t.xhttp.no_grpc_header));
  // The server's own settings and the connection reuse limits change nothing in what one
  // connection sends; they are taken and left alone. A separate download server is not.
  OMBRIX_ASSIGN_OR_RETURN(auto download, ReadObject(x, "downloadSettings"));
  if (download != nullptr) {
    return base::Error::New("downloadSettings: a separate download server is not supported yet");
  }
  OMBRIX_ASSIGN_OR_RETURN(auto extra, ReadObject(x, "extra"));
  if (extra != nullptr) {
    if (nested) return base::Error::New("extra: not allowed inside extra");
    if (auto e = LoadXhttpFields(*extra, t, true); !e.ok()) return Chain("extra", e);
  }
  return {};
}

}  // namespace

base::Error LoadXhttp(const Json& x, TransportSettings& t) {
  OMBRIX_RETURN_IF_ERROR(LoadXhttpFields(x, t, false));
  if (!IsHeaderValue(t.path) || t.path.find_first_of(" #") != std::string::npos) {
    return base::Errorf("path: {} is not a valid request path", base::QuoteAbbreviated(t.path));
  }
  if (!IsHeaderValue(t.host) || t.host.find(' ') != std::string::npos) {
    return base::Errorf("host: {} is not a valid host", base::QuoteAbbreviated(t.host));
  }
  if (t.path.empty() || t.path[0] != '/') t.path = "/" + t.path;
  if (size_t q = t.path.find('?'); q != std::string::npos) {
    t.xhttp.query = t.path.substr(q + 1);
    t.path.resize(q);
  }
  if (t.path.back() != '/') t.path += '/';
  return {};
}

}  // namespace ombrix::core
