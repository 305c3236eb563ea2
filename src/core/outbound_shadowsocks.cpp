// The shadowsocks outbound: AEAD streams over TCP and sealed packets over UDP.
#include <fmt/format.h>

#include "core/outbound.h"
#include "core/proxy_transport.h"
#include "core/shadowsocks.h"
#include "core/socks_address.h"
#include "core/with_timeout.h"

namespace ombrix::core {

namespace {

using udp = asio::ip::udp;

class ShadowsocksPackets final : public PacketConn {
 public:
  ShadowsocksPackets(udp::socket socket, const ProxyPeer& peer, std::string key, std::string header,
                     TrafficCounters counters)
      : socket_(std::move(socket)),
        kind_(peer.cipher),
        key_(std::move(key)),
        header_(std::move(header)),
        server_(HostPort(peer.address, peer.port)),
        counters_(counters) {}

  Task<base::Error> Send(std::string datagram) override {
    std::string plain = header_;
    plain.append(datagram);
    std::string packet = SealPacket(kind_, key_, plain);
    auto [ec, n] = co_await socket_.async_send(asio::buffer(packet), kNoThrow);
    if (ec) co_return base::Errorf("shadowsocks {}: send: {}", server_, ec.message());
    Count(counters_.uplink, int64_t(datagram.size()));
    co_return base::Error();
  }

  // Packets that do not open under our key are not the server's and are dropped.
  Task<base::Result<std::string>> Receive() override {
    for (;;) {
      auto packet = co_await ReceiveDatagram(socket_);
      if (!packet.ok())
        co_return base::Errorf("shadowsocks {}: {}", server_, packet.error().text());
      auto plain = OpenPacket(kind_, key_, std::span<const char>(*packet));
      if (!plain.ok()) continue;
      auto address = ParseSocksAddress(*plain);
      if (!address.ok()) continue;
      Count(counters_.downlink, int64_t(plain->size() - address->size));
      co_return plain->substr(address->size);
    }
  }

  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
  AeadKind kind_;
  std::string key_;
  std::string header_;
  std::string server_;
  TrafficCounters counters_;
};

// The 2022 edition's UDP session: one per flow, so its packet ids and replay window are its own.
class Shadowsocks2022Packets final : public PacketConn {
 public:
  Shadowsocks2022Packets(udp::socket socket, const ProxyPeer& peer, std::string header,
                         TrafficCounters counters)
      : socket_(std::move(socket)),
        session_(peer.cipher, peer.ss2022_keys),
        header_(std::move(header)),
        server_(HostPort(peer.address, peer.port)),
        counters_(counters) {}

  Task<base::Error> Send(std::string datagram) override {
    std::string packet = session_.Seal(header_, datagram);
    auto [ec, n] = co_await socket_.async_send(asio::buffer(packet), kNoThrow);
    if (ec) co_return base::Errorf("shadowsocks {}: send: {}", server_, ec.message());
    Count(counters_.uplink, int64_t(datagram.size()));
    co_return base::Error();
  }

  // Packets that fail the checks (another key, another session, out of time, seen before)
  // are not the server's answer and are dropped.
  Task<base::Result<std::string>> Receive() override {
    for (;;) {
      auto packet = co_await ReceiveDatagram(socket_);
      if (!packet.ok())
        co_return base::Errorf("shadowsocks {}: {}", server_, packet.error().text());
      auto opened = session_.Open(std::span<const char>(*packet));
      if (!opened.ok()) continue;
      size_t payload = opened->address_and_payload.size() - opened->address_size;
      Count(counters_.downlink, int64_t(payload));
      co_return opened->address_and_payload.substr(opened->address_size);
    }
  }

  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
  Ss2022PacketSession session_;
  std::string header_;
  std::string server_;
  TrafficCounters counters_;
};

class Shadowsocks : public Outbound {
 public:
  Shadowsocks(const OutboundConfig& c, TrafficCounters counters)
      : Outbound(c, counters),
        peer_(c.peers.front()),
        transport_(config(), "shadowsocks"),
        key_(peer_.ss2022 ? std::string()
                          : ShadowsocksKey(peer_.password, AeadKeySize(peer_.cipher))) {}

  Task<base::Result<Upstream>> Dial(Target target) override {
    auto r = co_await WithTimeout(Open(target), config().timeouts.handshake);
    if (!r.ok()) co_return Failure(r.error());
    co_return std::move(*r);
  }

  Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target target) override {
    std::string header;
    OMBRIX_CO_RETURN_IF_ERROR(AppendSocksAddress(target, header));
    auto socket =
        co_await ConnectUdp(peer_.address, peer_.port, config().sockopt, ResolveFamily::kAny);
    if (!socket.ok()) co_return Failure(socket.error());
    if (peer_.ss2022) {
      co_return std::unique_ptr<PacketConn>(std::make_unique<Shadowsocks2022Packets>(
          std::move(*socket), peer_, std::move(header), counters()));
    }
    co_return std::unique_ptr<PacketConn>(std::make_unique<ShadowsocksPackets>(
        std::move(*socket), peer_, key_, std::move(header), counters()));
  }

 private:
  base::Error Failure(const base::Error& e) const {
    if (e.text().starts_with("shadowsocks ")) return e;
    return base::Errorf("shadowsocks {}: {}", HostPort(peer_.address, peer_.port), e.text());
  }

  Task<base::Result<Upstream>> Open(Target target) {
    std::string header;
    OMBRIX_CO_RETURN_IF_ERROR(AppendSocksAddress(target, header));
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr lower, co_await transport_.Open());
    auto ex = co_await asio::this_coro::executor;
    std::string server = HostPort(peer_.address, peer_.port);
    StreamPtr stream;
    if (peer_.ss2022) {
      Ss2022Writer writer(peer_.cipher, peer_.ss2022_keys);
      Ss2022Reader reader(peer_.cipher, peer_.ss2022_keys.back(), writer.salt());
      auto s = std::make_unique<Shadowsocks2022Stream>(std::move(lower), std::move(writer),
                                                       std::move(reader), std::move(server));
      OMBRIX_CO_RETURN_IF_ERROR(co_await s->WriteHeader(header));
      stream = std::move(s);
    } else {
      auto s =
          std::make_unique<ShadowsocksStream>(std::move(lower), ChunkWriter(peer_.cipher, key_),
                                              ChunkReader(peer_.cipher, key_), std::move(server));
      OMBRIX_CO_RETURN_IF_ERROR(co_await s->WriteHeader(header));
      stream = std::move(s);
    }
    co_return Upstream{tcp::socket(ex), {}, std::move(stream), config().timeouts.conn_idle};
  }

  ProxyPeer peer_;
  ProxyTransport transport_;
  std::string key_;
};

}  // namespace

std::unique_ptr<Outbound> MakeShadowsocksOutbound(const OutboundConfig& c,
                                                  TrafficCounters counters) {
  return std::make_unique<Shadowsocks>(c, counters);
}

}  // namespace ombrix::core
