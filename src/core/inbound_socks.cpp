// SOCKS5 server side (RFC 1928, CONNECT only) with optional RFC 1929 authentication.
#include <array>

#include "core/inbound.h"
#include "core/outbound.h"
#include "core/relay.h"
#include "core/relay_stream.h"
#include "core/with_timeout.h"

namespace ombrix::core {

namespace {

enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kHostUnreachable = 4,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

Task<void> SendReply(tcp::socket& c, uint8_t code) {
  std::array<uint8_t, 10> reply = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  co_await asio::async_write(c, asio::buffer(reply), kNoThrow);
}

// The client's bytes as the handshake takes them apart: read in whatever pieces they arrive
// (a greeting and its request often come in one), so a field costs no read of its own.
class Input {
 public:
  Input(tcp::socket& c, std::string bytes) : c_(c), bytes_(std::move(bytes)) {}

  // At least `n` bytes are ready to take; false when the client ended or failed first.
  Task<bool> Need(size_t n) {
    while (bytes_.size() - pos_ < n) {
      size_t have = bytes_.size();
      bytes_.resize(have + kReadSize);
      auto [ec, got] = co_await c_.async_read_some(
          asio::buffer(bytes_.data() + have, kReadSize), kNoThrow);
      bytes_.resize(have + got);
      if (ec) co_return false;
    }
    co_return true;
  }
  uint8_t Byte() { return uint8_t(bytes_[pos_++]); }
  std::string Take(size_t n) {
    std::string out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // What the client sent after the handshake: the start of its payload.
  std::string Rest() { return bytes_.substr(pos_); }

 private:
  static constexpr size_t kReadSize = 512;
  tcp::socket& c_;
  std::string bytes_;
  size_t pos_ = 0;
};

Task<base::Error> Authenticate(tcp::socket& c, Input& in, const std::vector<Account>& accounts) {
  if (!co_await in.Need(2)) co_return base::Error::New("malformed authentication");
  uint8_t version = in.Byte();
  size_t ulen = in.Byte();
  if (!co_await in.Need(ulen + 1)) co_return base::Error::New("malformed authentication");
  std::string user = in.Take(ulen);
  size_t plen = in.Byte();
  if (!co_await in.Need(plen) || version != 1) {
    co_return base::Error::New("malformed authentication");
  }
  std::string pass = in.Take(plen);
  bool ok = false;
  for (const auto& a : accounts) ok = ok || (a.user == user && a.pass == pass);
  std::array<uint8_t, 2> status = {1, uint8_t(ok ? 0 : 1)};
  co_await asio::async_write(c, asio::buffer(status), kNoThrow);
  if (!ok) co_return base::Error::New("authentication failed");
  co_return base::Error();
}

struct Request {
  Target target;
  std::string early;  // payload bytes that came with the request
};

// The greeting and the request; the target on success.
Task<base::Result<Request>> Handshake(tcp::socket& c, Input& in,
                                      const std::vector<Account>& accounts) {
  if (!co_await in.Need(2)) co_return base::Error::New("malformed greeting");
  in.Byte();  // the version, which told SOCKS5 from HTTP
  size_t count = in.Byte();
  if (!co_await in.Need(count)) co_return base::Error::New("malformed greeting");
  std::string methods = in.Take(count);
  char want = accounts.empty() ? 0 : 2;
  if (methods.find(want) == std::string::npos) {
    std::array<uint8_t, 2> none = {5, 0xff};
    co_await asio::async_write(c, asio::buffer(none), kNoThrow);
    co_return base::Error::New("no acceptable authentication method");
  }
  std::array<uint8_t, 2> choice = {5, uint8_t(want)};
  auto [ec, n] = co_await asio::async_write(c, asio::buffer(choice), kNoThrow);
  if (ec) co_return base::Errorf("write: {}", ec.message());
  if (want == 2) {
    OMBRIX_CO_RETURN_IF_ERROR(co_await Authenticate(c, in, accounts));
  }
  if (!co_await in.Need(4)) co_return base::Error::New("malformed request");
  uint8_t version = in.Byte(), command = in.Byte();
  in.Byte();  // reserved
  uint8_t type = in.Byte();
  if (version != 5) co_return base::Error::New("malformed request");
  if (command != 1) {
    co_await SendReply(c, kCommandNotSupported);
    co_return base::Errorf("command {} not supported", int(command));
  }
  Request r;
  if (type == 1 || type == 4) {
    size_t size = type == 1 ? 4 : 16;
    if (!co_await in.Need(size + 2)) co_return base::Error::New("malformed request");
    std::string b = in.Take(size);
    if (type == 1) {
      asio::ip::address_v4::bytes_type v4;
      std::copy_n(b.begin(), v4.size(), v4.begin());
      r.target.host = asio::ip::address_v4(v4).to_string();
    } else {
      asio::ip::address_v6::bytes_type v6;
      std::copy_n(b.begin(), v6.size(), v6.begin());
      r.target.host = asio::ip::address_v6(v6).to_string();
    }
  } else if (type == 3) {
    if (!co_await in.Need(1)) co_return base::Error::New("malformed request");
    size_t len = in.Byte();
    if (!co_await in.Need(len + 2)) co_return base::Error::New("malformed request");
    r.target.host = in.Take(len);
  } else {
    co_await SendReply(c, kAddressNotSupported);
    co_return base::Error::New("address type not supported");
  }
  if (r.target.host.empty()) co_return base::Error::New("malformed request");
  uint8_t high = in.Byte();
  r.target.port = uint16_t(high << 8 | in.Byte());
  r.early = in.Rest();
  co_return r;
}

}  // namespace

Task<void> ServeSocks5(tcp::socket& client, std::string first, asio::steady_timer& deadline,
                       const InboundContext& ctx, std::string process) {
  Input in(client, std::move(first));
  auto request = co_await Handshake(client, in, ctx.accounts);
  deadline.cancel();
  if (!request.ok()) {
    ctx.log->Debug("socks handshake", "inbound", ctx.tag, "err", request.error().text());
    co_return;
  }
  const Target& target = request->target;
  auto opened = co_await ctx.dispatcher->Open(ctx.tag, target, std::move(process));
  if (!opened.ok()) {
    const base::Error& e = opened.error();
    ctx.log->Info("connect failed", "inbound", ctx.tag, "target",
                  HostPort(target.host, target.port), "err", e.text());
    co_await SendReply(client, e.Is(ErrBlocked)                  ? kNotAllowed
                               : e.text().ends_with("timed out") ? kHostUnreachable
                                                                 : kGeneralFailure);
    co_return;
  }
  co_await SendReply(client, kSucceeded);
  RelayCounters counters{ctx.counters, opened->outbound->counters()};
  co_await RelayUpstream(client, opened->upstream, counters, std::move(request->early),
                         ctx.log.get(), opened->outbound->tag());
}

}  // namespace ombrix::core
