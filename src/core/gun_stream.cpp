#include "core/gun_stream.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/quote.h"
#include "core/gun_frame.h"
#include "core/h2_stream.h"

namespace ombrix::core {

namespace {

// Upstream bytes per message: large enough to cost little, small enough for any server.
constexpr size_t kMaxHunk = 32 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+=:@").find(c) != std::string_view::npos;
}

std::string EscapeSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else {
      out += '%';
      out += kHex[uint8_t(c) >> 4];
      out += kHex[uint8_t(c) & 15];
    }
  }
  return out;
}

bool PathChar(char c) { return Unreserved(c) || c == '/' || c == '%' || c == ',' || c == ';'; }

const char* StatusName(int code) {
  static const char* kNames[] = {"OK",
                                 "CANCELLED",
                                 "UNKNOWN",
                                 "INVALID_ARGUMENT",
                                 "DEADLINE_EXCEEDED",
                                 "NOT_FOUND",
                                 "ALREADY_EXISTS",
                                 "PERMISSION_DENIED",
                                 "RESOURCE_EXHAUSTED",
                                 "FAILED_PRECONDITION",
                                 "ABORTED",
                                 "OUT_OF_RANGE",
                                 "UNIMPLEMENTED",
                                 "INTERNAL",
                                 "UNAVAILABLE",
                                 "DATA_LOSS",
                                 "UNAUTHENTICATED"};
  return code >= 0 && code < int(std::size(kNames)) ? kNames[code] : "unknown code";
}

// grpc-message is percent-encoded.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out += char(value);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

base::Error CheckCallStatus(const H2Session& session, int32_t stream) {
  auto status = session.ResponseField(stream, "grpc-status");
  if (!status.has_value())
    return base::Error::New("grpc: the server ended the call without a status");
  int code = -1;
  auto [end, ec] = std::from_chars(status->data(), status->data() + status->size(), code);
  if (ec != std::errc() || end != status->data() + status->size()) {
    return base::Errorf("grpc: the server ended the call with an invalid status {}",
                        base::QuoteAbbreviated(std::string(*status)));
  }
  if (code == 0) return {};
  std::string text =
      fmt::format("grpc: the server ended the call with status {} ({})", code, StatusName(code));
  auto message = session.ResponseField(stream, "grpc-message");
  if (message.has_value() && !message->empty()) {
    text += ": " + base::QuoteAbbreviated(PercentDecoded(*message));
  }
  return base::Error::New(std::move(text));
}

class GunStream final : public Stream {
 public:
  explicit GunStream(StreamPtr call) : call_(std::move(call)) {}

  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) co_return size_t(0);
    while (start_ == carried_.size()) {
      carried_.clear();
      start_ = 0;
      chunk_.resize(kReadChunk);
      OMBRIX_CO_ASSIGN_OR_RETURN(size_t n, co_await call_->ReadSome(std::span<char>(chunk_)));
      if (n == 0) {
        if (!reader_.AtBoundary())
          co_return base::Error::New("grpc: the call ended inside a message");
        co_return size_t(0);
      }
      reader_.Append(std::span<const char>(chunk_.data(), n));
      if (auto e = reader_.Drain(carried_); !e.ok()) co_return base::Errorf("grpc: {}", e.text());
    }
    size_t n = std::min(buffer.size(), carried_.size() - start_);
    std::memcpy(buffer.data(), carried_.data() + start_, n);
    start_ += n;
    co_return n;
  }

  Task<base::Error> Write(std::span<const char> data) override {
    framed_.clear();
    for (size_t at = 0; at < data.size(); at += kMaxHunk) {
      AppendGunMessage(framed_, data.subspan(at, std::min(kMaxHunk, data.size() - at)));
    }
    if (framed_.empty()) co_return base::Error();
    co_return co_await call_->Write(std::span<const char>(framed_));
  }

  Task<base::Error> CloseWrite() override { co_return co_await call_->CloseWrite(); }
  void Close() override { call_->Close(); }

 private:
  StreamPtr call_;
  GunReader reader_;
  std::string chunk_;
  std::string carried_;  // carried bytes not yet handed out, from `start_`
  size_t start_ = 0;
  std::string framed_;
};

}  // namespace

base::Result<std::string> GunPath(const std::string& name, bool multi) {
  if (!name.starts_with("/")) {
    std::string path = "/";
    path += EscapeSegment(name);
    path += multi ? "/TunMulti" : "/Tun";
    return path;
  }
  size_t last = name.rfind('/');
  if (last == 0 || last + 1 == name.size() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return PathChar(c) || c == '|'; })) {
    return base::Errorf("serviceName {} is not a path of the form /<service>/<stream>",
                        base::QuoteAbbreviated(name));
  }
  std::string prefix = name.substr(0, last + 1);
  std::string streams = name.substr(last + 1);
  size_t bar = streams.find('|');
  if (bar == std::string::npos) return name;
  std::string tun = streams.substr(0, bar), tun_multi = streams.substr(bar + 1);
  if (tun.empty() || tun_multi.empty() || tun_multi.find('|') != std::string::npos) {
    return base::Errorf("serviceName {} is not a path of the form /<service>/<stream>|<stream>",
                        base::QuoteAbbreviated(name));
  }
  return prefix + (multi ? tun_multi : tun);
}

H2Request GunRequestFor(const TransportSettings& t, const std::string& address) {
  H2Request r;
  r.method = "POST";
  r.scheme = t.tls || t.reality ? "https" : "http";
  r.path = t.path;
  const std::string& server_name =
      t.reality ? t.reality_settings.server_name : t.tls_settings.server_name;
  r.authority = !t.authority.empty() ? t.authority : !server_name.empty() ? server_name : address;
  r.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  if (!t.user_agent.empty()) r.headers.emplace_back("user-agent", t.user_agent);
  return r;
}

Task<base::Result<StreamPtr>> ConnectGun(StreamPtr lower, const H2Request& request,
                                         std::chrono::steady_clock::duration handshake) {
  OMBRIX_CO_ASSIGN_OR_RETURN(
      StreamPtr call, co_await ConnectH2(std::move(lower), request, handshake, CheckCallStatus));
  co_return StreamPtr(std::make_unique<GunStream>(std::move(call)));
}

}  // namespace ombrix::core
