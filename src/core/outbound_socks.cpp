// SOCKS5 client (RFC 1928) with username/password authentication (RFC 1929): CONNECT for
// streams, UDP ASSOCIATE for datagram flows.
#include <fmt/format.h>

#include <array>

#include "core/outbound.h"
#include "core/socks_address.h"
#include "core/with_timeout.h"

namespace ombrix::core {

namespace {

using udp = asio::ip::udp;

constexpr char kConnect = 1;
constexpr char kUdpAssociate = 3;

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

Task<base::Error> Authenticate(tcp::socket& s, const ProxyServer& server) {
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
  co_return base::Error();
}

// Greets, authenticates and sends `command` for `target`; gives the address the server bound.
Task<base::Result<Target>> Request(tcp::socket& s, const ProxyServer& server, char command,
                                   const Target& target) {
  std::string request = {5, command, 0};
  OMBRIX_CO_RETURN_IF_ERROR(AppendSocksAddress(target, request));
  OMBRIX_CO_RETURN_IF_ERROR(co_await Authenticate(s, server));
  auto [ec5, n5] = co_await asio::async_write(s, asio::buffer(request), kNoThrow);
  if (ec5) co_return base::Errorf("write: {}", ec5.message());
  std::array<char, 5> head{};  // VER REP RSV ATYP and the first address byte
  auto [ec6, n6] = co_await asio::async_read(s, asio::buffer(head), kNoThrow);
  if (ec6) co_return base::Errorf("read: {}", ec6.message());
  if (head[0] != 5) co_return base::Error::New("malformed reply");
  if (head[1] != 0) {
    if (command == kUdpAssociate)
      co_return base::Errorf("udp associate: {}", ReplyText(uint8_t(head[1])));
    co_return base::Errorf("connect {}: {}", HostPort(target.host, target.port),
                           ReplyText(uint8_t(head[1])));
  }
  size_t rest = 0;  // the bound address after its first byte, and the port
  switch (head[3]) {
    case 1:
      rest = 3 + 2;
      break;
    case 4:
      rest = 15 + 2;
      break;
    case 3:
      rest = size_t(uint8_t(head[4])) + 2;
      break;
    default:
      co_return base::Error::New("malformed reply");
  }
  std::string bound(head.begin() + 3, head.end());
  bound.resize(2 + rest);
  auto [ec7, n7] = co_await asio::async_read(s, asio::buffer(bound.data() + 2, rest), kNoThrow);
  if (ec7) co_return base::Errorf("read: {}", ec7.message());
  auto parsed = ParseSocksAddress(bound);
  if (!parsed.ok()) co_return base::Error::New("malformed reply");
  co_return parsed->target;
}

// One association: datagrams carry the SOCKS5 UDP header (RFC 1928 section 7) to and from the
// server's relay. It lasts as long as its control connection: when the server ends that,
// Receive fails, and Close ends the connection.
class SocksPackets final : public PacketConn {
 public:
  SocksPackets(tcp::socket control, udp::socket relay, std::string header, std::string server,
               TrafficCounters counters)
      : control_(std::move(control)),
        relay_(std::move(relay)),
        header_(std::move(header)),
        server_(std::move(server)),
        counters_(counters) {}

  Task<base::Error> Send(std::string datagram) override {
    if (!control_.is_open()) co_return base::Errorf("socks {}: association closed", server_);
    std::string framed = header_;
    framed.append(datagram);
    auto [ec, n] = co_await relay_.async_send(asio::buffer(framed), kNoThrow);
    if (ec) co_return base::Errorf("socks {}: udp send: {}", server_, ec.message());
    Count(counters_.uplink, int64_t(datagram.size()));
    co_return base::Error();
  }

  Task<base::Result<std::string>> Receive() override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      // The server sends nothing on the control connection: whatever ends that read, the
      // end of the connection or stray bytes, ends the association.
      auto r = co_await (ReceiveDatagram(relay_) || WaitControl());
      if (r.index() == 1) {
        Close();
        co_return base::Errorf("socks {}: association closed by the server", server_);
      }
      auto& datagram = std::get<0>(r);
      if (!datagram.ok()) co_return base::Errorf("socks {}: {}", server_, datagram.error().text());
      std::string_view d = *datagram;
      // RSV RSV FRAG, then the address; fragments are dropped, as the RFC allows.
      if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) continue;
      auto address = ParseSocksAddress(std::span<const char>(d.data() + 3, d.size() - 3));
      if (!address.ok()) continue;
      std::string payload(d.substr(3 + address->size));
      Count(counters_.downlink, int64_t(payload.size()));
      co_return std::move(payload);
    }
  }

  void Close() override {
    boost::system::error_code ignored;
    relay_.close(ignored);
    control_.close(ignored);
  }

 private:
  Task<void> WaitControl() {
    char byte;
    (void)co_await control_.async_read_some(asio::buffer(&byte, 1), kNoThrow);
  }

  tcp::socket control_;
  udp::socket relay_;
  std::string header_;
  std::string server_;
  TrafficCounters counters_;
};

class Socks : public ProxyOutbound {
 public:
  using ProxyOutbound::ProxyOutbound;

  Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target target) override {
    const ProxyServer& server = config().servers.front();
    std::string where = HostPort(server.address, server.port);
    auto conn = co_await Associate(server, std::move(target));
    if (!conn.ok()) co_return base::Errorf("socks {}: {}", where, conn.error().text());
    co_return std::move(*conn);
  }

 private:
  std::string_view protocol() const override { return "socks"; }

  Task<base::Result<std::string>> Handshake(tcp::socket& s, const ProxyServer& server,
                                            const Target& target) override {
    auto bound = co_await Request(s, server, kConnect, target);
    if (!bound.ok()) co_return bound.error();
    co_return std::string();
  }

  Task<base::Result<std::unique_ptr<PacketConn>>> Associate(const ProxyServer& server,
                                                            Target target) {
    std::string header = {0, 0, 0};
    OMBRIX_CO_RETURN_IF_ERROR(AppendSocksAddress(target, header));
    OMBRIX_CO_ASSIGN_OR_RETURN(
        auto control,
        co_await ConnectTcp(server.address, server.port, config().sockopt, ResolveFamily::kAny));
    boost::system::error_code ec;
    auto server_ip = control.remote_endpoint(ec).address();
    if (ec) co_return base::Errorf("control connection: {}", ec.message());
    // We do not know the address our datagrams will come from (the socket is not open yet),
    // so the request names none, as the RFC allows.
    Target any{server_ip.is_v6() ? "::" : "0.0.0.0", 0};
    OMBRIX_CO_ASSIGN_OR_RETURN(auto relay, co_await Request(control, server, kUdpAssociate, any));
    // A relay at the unspecified address means the address we reached the server at.
    auto relay_ip = asio::ip::make_address(relay.host, ec);
    if (ec || relay_ip.is_unspecified()) relay.host = server_ip.to_string();
    if (relay.port == 0) co_return base::Error::New("udp associate: the server named no relay port");
    auto socket = co_await ConnectUdp(relay.host, relay.port, config().sockopt, ResolveFamily::kAny);
    if (!socket.ok()) co_return socket.error();
    co_return std::unique_ptr<PacketConn>(std::make_unique<SocksPackets>(
        std::move(control), std::move(*socket), std::move(header),
        HostPort(server.address, server.port), counters()));
  }
};

}  // namespace

std::unique_ptr<Outbound> MakeSocksOutbound(const OutboundConfig& c, TrafficCounters counters) {
  return std::make_unique<Socks>(c, counters);
}

}  // namespace ombrix::core
