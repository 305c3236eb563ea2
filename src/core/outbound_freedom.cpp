// freedom, blackhole and dns outbounds, the shared TCP connector and the factory.
#include <fmt/format.h>

#include "core/descriptors.h"
#include "core/outbound.h"
#include "core/sockopt.h"

namespace ombrix::core {

const base::Error& ErrBlocked = base::Sentinel("blocked by routing");

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsAddressLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

Task<base::Result<tcp::socket>> ConnectTcp(const std::string& host, uint16_t port,
                                           const SockOpt& opt, ResolveFamily family) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kNoThrow);
    if (rec) co_return base::Errorf("resolve {}: {}", host, rec.message());
    for (const auto& r : results) {
      auto a = r.endpoint().address();
      if ((family == ResolveFamily::kV4 && !a.is_v4()) ||
          (family == ResolveFamily::kV6 && !a.is_v6())) {
        continue;
      }
      endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) co_return base::Errorf("resolve {}: no usable address", host);
  }
  base::Error last;
  for (const auto& ep : endpoints) {
    auto where = [&] { return HostPort(ep.address().to_string(), port); };
    tcp::socket socket(ex);
    socket.open(ep.protocol(), ec);
    if (!ec && InDescriptorReserve(socket.native_handle())) {
      socket.close(ec);
      ec = asio::error::no_descriptors;
    }
    if (ec) {
      last = base::Errorf("dial {}: {}", where(), ec.message());
      continue;
    }
    OMBRIX_CO_RETURN_IF_ERROR(ApplySockOpt(socket.native_handle(), opt));
    auto [cec] = co_await socket.async_connect(ep, kNoThrow);
    if (!cec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    last = base::Errorf("dial {}: {}", where(), cec.message());
    if (cec == asio::error::operation_aborted) break;
  }
  co_return last;
}

Task<base::Result<std::unique_ptr<PacketConn>>> Outbound::DialPacket(Target) {
  co_return base::Errorf("outbound {} does not carry UDP", tag());
}

Task<base::Result<asio::ip::udp::socket>> ConnectUdp(const std::string& host, uint16_t port,
                                                     const SockOpt& opt, ResolveFamily family) {
  using udp = asio::ip::udp;
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  udp::endpoint ep;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = udp::endpoint(literal, port);
  } else {
    udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kNoThrow);
    if (rec) co_return base::Errorf("resolve {}: {}", host, rec.message());
    bool found = false;
    for (const auto& r : results) {
      auto a = r.endpoint().address();
      if ((family == ResolveFamily::kV4 && !a.is_v4()) ||
          (family == ResolveFamily::kV6 && !a.is_v6())) {
        continue;
      }
      ep = r.endpoint();
      found = true;
      break;
    }
    if (!found) co_return base::Errorf("resolve {}: no usable address", host);
  }
  udp::socket socket(ex);
  std::string where = HostPort(ep.address().to_string(), port);
  socket.open(ep.protocol(), ec);
  if (!ec && InDescriptorReserve(socket.native_handle())) {
    socket.close(ec);
    ec = asio::error::no_descriptors;
  }
  if (ec) co_return base::Errorf("udp {}: {}", where, ec.message());
  OMBRIX_CO_RETURN_IF_ERROR(ApplySockOpt(socket.native_handle(), opt));
  socket.connect(ep, ec);
  if (ec) co_return base::Errorf("udp {}: {}", where, ec.message());
  co_return std::move(socket);
}

Task<base::Result<std::string>> ReceiveDatagram(asio::ip::udp::socket& socket) {
  for (;;) {
    // Sized once the datagram is there, so that a quiet flow holds no buffer.
    auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (wec) co_return base::Errorf("udp receive: {}", wec.message());
    boost::system::error_code ec;
    size_t size = socket.available(ec);
    std::string buffer(std::clamp<size_t>(size, 1, kMaxDatagram), '\0');
    size_t n = socket.receive(asio::buffer(buffer), 0, ec);
    // A refusal (an ICMP error from some earlier datagram) does not end the flow.
    if (ec == asio::error::connection_refused || ec == asio::error::would_block) continue;
    if (ec) co_return base::Errorf("udp receive: {}", ec.message());
    buffer.resize(n);
    co_return std::move(buffer);
  }
}

namespace {

// A flow carried by a connected UDP socket of our own.
class SocketPacketConn : public PacketConn {
 public:
  SocketPacketConn(asio::ip::udp::socket socket, TrafficCounters counters)
      : socket_(std::move(socket)), counters_(counters) {}
  Task<base::Error> Send(std::string datagram) override {
    auto [ec, n] = co_await socket_.async_send(asio::buffer(datagram), kNoThrow);
    if (ec) co_return base::Errorf("udp send: {}", ec.message());
    Count(counters_.uplink, int64_t(datagram.size()));
    co_return base::Error();
  }
  Task<base::Result<std::string>> Receive() override {
    auto d = co_await ReceiveDatagram(socket_);
    if (d.ok()) Count(counters_.downlink, int64_t(d->size()));
    co_return d;
  }
  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::udp::socket socket_;
  TrafficCounters counters_;
};

class Freedom : public Outbound {
 public:
  using Outbound::Outbound;
  Task<base::Result<Upstream>> Dial(Target target) override {
    OMBRIX_CO_ASSIGN_OR_RETURN(auto socket, co_await ConnectTcp(target.host, target.port, config().sockopt, config().family));
    co_return Upstream{std::move(socket), {}};
  }
  Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target target) override {
    OMBRIX_CO_ASSIGN_OR_RETURN(auto socket, co_await ConnectUdp(target.host, target.port,
                                                                config().sockopt, config().family));
    co_return std::unique_ptr<PacketConn>(std::make_unique<SocketPacketConn>(std::move(socket), counters()));
  }
};

class Blackhole : public Outbound {
 public:
  using Outbound::Outbound;
  Task<base::Result<Upstream>> Dial(Target) override { co_return ErrBlocked; }
  Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target) override {
    co_return ErrBlocked;
  }
};

class DnsOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  Task<base::Result<Upstream>> Dial(Target) override {
    co_return base::Error::New("the dns outbound does not carry TCP streams yet");
  }
};

}  // namespace

std::unique_ptr<Outbound> MakeSocksOutbound(const OutboundConfig&, TrafficCounters);
std::unique_ptr<Outbound> MakeHttpOutbound(const OutboundConfig&, TrafficCounters);
std::unique_ptr<Outbound> MakeShadowsocksOutbound(const OutboundConfig&, TrafficCounters);
std::unique_ptr<Outbound> MakeTrojanOutbound(const OutboundConfig&, TrafficCounters);
std::unique_ptr<Outbound> MakeVlessOutbound(const OutboundConfig&, TrafficCounters);
std::unique_ptr<Outbound> MakeVmessOutbound(const OutboundConfig&, TrafficCounters);

std::unique_ptr<Outbound> MakeOutbound(const OutboundConfig& config, TrafficCounters counters) {
  switch (config.kind) {
    case OutboundKind::kFreedom:
      return std::make_unique<Freedom>(config, counters);
    case OutboundKind::kBlackhole:
      return std::make_unique<Blackhole>(config, counters);
    case OutboundKind::kSocks:
      return MakeSocksOutbound(config, counters);
    case OutboundKind::kHttp:
      return MakeHttpOutbound(config, counters);
    case OutboundKind::kShadowsocks:
      return MakeShadowsocksOutbound(config, counters);
    case OutboundKind::kTrojan:
      return MakeTrojanOutbound(config, counters);
    case OutboundKind::kVless:
      return MakeVlessOutbound(config, counters);
    case OutboundKind::kVmess:
      return MakeVmessOutbound(config, counters);
    case OutboundKind::kDns:
      break;
  }
  return std::make_unique<DnsOutbound>(config, counters);
}

}  // namespace ombrix::core
