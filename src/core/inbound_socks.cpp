// SOCKS5 server side (RFC 1928, CONNECT only) with optional RFC 1929 authentication.
#include <array>

#include "core/inbound.h"
#include "core/outbound.h"
#include "core/relay_stream.h"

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

Task<base::Error> Authenticate(tcp::socket& c, const std::vector<Account>& accounts) {
  std::array<uint8_t, 2> head{};
  auto [ec1, n1] = co_await asio::async_read(c, asio::buffer(head), kNoThrow);
  if (ec1) co_return base::Errorf("read: {}", ec1.message());
  std::string user(head[1], '\0');
  auto [ec2, n2] = co_await asio::async_read(c, asio::buffer(user), kNoThrow);
  uint8_t plen = 0;
  auto [ec3, n3] = co_await asio::async_read(c, asio::buffer(&plen, 1), kNoThrow);
  std::string pass(plen, '\0');
  auto [ec4, n4] = co_await asio::async_read(c, asio::buffer(pass), kNoThrow);
  if (ec2 || ec3 || ec4 || head[0] != 1) co_return base::Error::New("malformed authentication");
  bool ok = false;
  for (const auto& a : accounts) ok = ok || (a.user == user && a.pass == pass);
  std::array<uint8_t, 2> status = {1, uint8_t(ok ? 0 : 1)};
  co_await asio::async_write(c, asio::buffer(status), kNoThrow);
  if (!ok) co_return base::Error::New("authentication failed");
  co_return base::Error();
}

// The greeting (its version byte already read) and the request; the target on success.
Task<base::Result<Target>> Handshake(tcp::socket& c, const std::vector<Account>& accounts) {
  uint8_t count = 0;
  auto [ec1, n1] = co_await asio::async_read(c, asio::buffer(&count, 1), kNoThrow);
  std::string methods(count, '\0');
  auto [ec2, n2] = co_await asio::async_read(c, asio::buffer(methods), kNoThrow);
  if (ec1 || ec2) co_return base::Error::New("malformed greeting");
  char want = accounts.empty() ? 0 : 2;
  if (methods.find(want) == std::string::npos) {
    std::array<uint8_t, 2> none = {5, 0xff};
    co_await asio::async_write(c, asio::buffer(none), kNoThrow);
    co_return base::Error::New("no acceptable authentication method");
  }
  std::array<uint8_t, 2> choice = {5, uint8_t(want)};
  auto [ec3, n3] = co_await asio::async_write(c, asio::buffer(choice), kNoThrow);
  if (ec3) co_return base::Errorf("write: {}", ec3.message());
  if (want == 2) {
    OMBRIX_CO_RETURN_IF_ERROR(co_await Authenticate(c, accounts));
  }
  std::array<uint8_t, 4> req{};
  auto [ec4, n4] = co_await asio::async_read(c, asio::buffer(req), kNoThrow);
  if (ec4 || req[0] != 5) co_return base::Error::New("malformed request");
  if (req[1] != 1) {
    co_await SendReply(c, kCommandNotSupported);
    co_return base::Errorf("command {} not supported", int(req[1]));
  }
  Target t;
  boost::system::error_code ec;
  if (req[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    co_await asio::async_read(c, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    t.host = asio::ip::address_v4(b).to_string();
  } else if (req[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    co_await asio::async_read(c, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    t.host = asio::ip::address_v6(b).to_string();
  } else if (req[3] == 3) {
    uint8_t len = 0;
    co_await asio::async_read(c, asio::buffer(&len, 1),
                              asio::redirect_error(asio::use_awaitable, ec));
    t.host.assign(len, '\0');
    if (!ec) {
      co_await asio::async_read(c, asio::buffer(t.host),
                                asio::redirect_error(asio::use_awaitable, ec));
    }
  } else {
    co_await SendReply(c, kAddressNotSupported);
    co_return base::Error::New("address type not supported");
  }
  std::array<uint8_t, 2> port{};
  if (!ec) {
    co_await asio::async_read(c, asio::buffer(port), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || t.host.empty()) co_return base::Error::New("malformed request");
  t.port = uint16_t(port[0] << 8 | port[1]);
  co_return t;
}

}  // namespace

Task<void> ServeSocks5(tcp::socket client, const InboundContext& ctx, std::string process) {
  auto target = co_await WithTimeout(Handshake(client, ctx.accounts), kHandshakeLimit);
  if (!target.ok()) {
    ctx.log->Debug("socks handshake", "inbound", ctx.tag, "err", target.error().text());
    co_return;
  }
  auto opened = co_await ctx.dispatcher->Open(ctx.tag, *target, std::move(process));
  if (!opened.ok()) {
    const base::Error& e = opened.error();
    ctx.log->Info("connect failed", "inbound", ctx.tag, "target",
                  HostPort(target->host, target->port), "err", e.text());
    co_await SendReply(client, e.Is(ErrBlocked)                  ? kNotAllowed
                               : e.text().ends_with("timed out") ? kHostUnreachable
                                                                 : kGeneralFailure);
    co_return;
  }
  co_await SendReply(client, kSucceeded);
  RelayCounters counters{ctx.counters, opened->outbound->counters()};
  std::string nothing;
  co_await RelayUpstream(client, opened->upstream, counters, std::move(nothing), ctx.log.get(),
                         opened->outbound->tag());
}

}  // namespace ombrix::core
