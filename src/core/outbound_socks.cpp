// SOCKS5 client (RFC 1928) with username/password authentication (RFC 1929).
#include <fmt/format.h>

#include <array>

#include "core/outbound.h"
#include "core/socks_address.h"

namespace ombrix::core {

namespace {

std::string_view ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown failure";
  }
}

// The CONNECT request for `target`.
base::Result<std::string> ConnectRequest(const Target& target) {
  std::string req = {5, 1, 0};
  OMBRIX_RETURN_IF_ERROR(AppendSocksAddress(target, req));
  return req;
}

class Socks : public ProxyOutbound {
 public:
  using ProxyOutbound::ProxyOutbound;

 private:
  std::string_view protocol() const override { return "socks"; }

  Task<base::Result<std::string>> Handshake(tcp::socket& s, const ProxyServer& server,
                                            const Target& target) override {
    OMBRIX_CO_ASSIGN_OR_RETURN(auto request, ConnectRequest(target));
    std::string greeting = server.account ? std::string{5, 2, 0, 2} : std::string{5, 1, 0};
    auto [ec1, n1] = co_await asio::async_write(s, asio::buffer(greeting), kNoThrow);
    if (ec1) co_return base::Errorf("write: {}", ec1.message());
    std::array<uint8_t, 2> choice{};
    auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(choice), kNoThrow);
    if (ec2) co_return base::Errorf("read: {}", ec2.message());
    if (choice[0] != 5) co_return base::Error::New("not a SOCKS5 server");
    if (choice[1] == 2 && server.account) {
      const Account& a = *server.account;
      std::string auth = {1, char(a.user.size())};
      auth += a.user;
      auth += char(a.pass.size());
      auth += a.pass;
      auto [ec3, n3] = co_await asio::async_write(s, asio::buffer(auth), kNoThrow);
      if (ec3) co_return base::Errorf("write: {}", ec3.message());
      std::array<uint8_t, 2> status{};
      auto [ec4, n4] = co_await asio::async_read(s, asio::buffer(status), kNoThrow);
      if (ec4) co_return base::Errorf("read: {}", ec4.message());
      if (status[1] != 0) co_return base::Error::New("authentication failed");
    } else if (choice[1] != 0) {
      co_return base::Error::New(server.account ? "no acceptable authentication method"
                                                : "server requires authentication");
    }
    auto [ec5, n5] = co_await asio::async_write(s, asio::buffer(request), kNoThrow);
    if (ec5) co_return base::Errorf("write: {}", ec5.message());
    std::array<uint8_t, 5> head{};  // VER REP RSV ATYP and the first address byte
    auto [ec6, n6] = co_await asio::async_read(s, asio::buffer(head), kNoThrow);
    if (ec6) co_return base::Errorf("read: {}", ec6.message());
    if (head[0] != 5) co_return base::Error::New("malformed reply");
    if (head[1] != 0)
      co_return base::Errorf("connect {}: {}", HostPort(target.host, target.port),
                             ReplyText(head[1]));
    size_t rest = 0;  // the bound address after its first byte, and the port
    switch (head[3]) {
      case 1:
        rest = 3 + 2;
        break;
      case 4:
        rest = 15 + 2;
        break;
      case 3:
        rest = size_t(head[4]) + 2;
        break;
      default:
        co_return base::Error::New("malformed reply");
    }
    std::array<uint8_t, 260> bound{};
    auto [ec7, n7] = co_await asio::async_read(s, asio::buffer(bound.data(), rest), kNoThrow);
    if (ec7) co_return base::Errorf("read: {}", ec7.message());
    co_return std::string();
  }
};

}  // namespace

std::unique_ptr<Outbound> MakeSocksOutbound(const OutboundConfig& c, TrafficCounters counters) {
  return std::make_unique<Socks>(c, counters);
}

}  // namespace ombrix::core
