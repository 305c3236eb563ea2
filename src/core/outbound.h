// Outbounds carry a connection to its destination: straight (freedom), nowhere (blackhole)
// or through another proxy (socks, http, shadowsocks, trojan, vless, vmess).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "core/config.h"
#include "core/net.h"
#include "core/stats.h"
#include "core/stream.h"

namespace ombrix::core {

inline constexpr size_t kMaxDatagram = 65535;

// The failure of a blackhole: the connection was refused on purpose.
extern const base::Error& ErrBlocked;

// A connected stream to the destination: a plain socket, or (when `stream` is set) the
// layers of a proxy protocol. `early` holds bytes the peer already sent that belong to the
// payload.
struct Upstream {
  tcp::socket socket;
  std::string early;
  StreamPtr stream = nullptr;
  // How long the connection may carry nothing before it ends (the policy's connIdle).
  std::chrono::seconds idle{300};
};

// One UDP flow to one destination: datagrams out, and the datagrams it sends back. A flow
// lives on one event loop; every call comes from there.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Task<base::Error> Send(std::string datagram) = 0;
  // The next datagram from the destination; a failure once the flow is closed or broken.
  virtual Task<base::Result<std::string>> Receive() = 0;
  // Ends the flow; a Receive waiting returns.
  virtual void Close() = 0;
};

class Outbound {
 public:
  Outbound(const OutboundConfig& config, TrafficCounters counters)
      : config_(config), counters_(counters) {}
  virtual ~Outbound() = default;

  // Connects to `target`. The caller bounds the time it may take.
  virtual Task<base::Result<Upstream>> Dial(Target target) = 0;
  // A UDP flow to `target`; outbounds that cannot carry UDP fail.
  virtual Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target target);

  const std::string& tag() const { return config_.tag; }
  const OutboundConfig& config() const { return config_; }
  const TrafficCounters& counters() const { return counters_; }

 private:
  OutboundConfig config_;
  TrafficCounters counters_;
};

// An outbound that reaches the destination through a proxy server: it connects to the first
// server and asks it for a tunnel. Failures of the handshake name the protocol and the server.
class ProxyOutbound : public Outbound {
 public:
  using Outbound::Outbound;

  Task<base::Result<Upstream>> Dial(Target target) final;

 protected:
  // How failures name the protocol ("socks", "http proxy").
  virtual std::string_view protocol() const = 0;
  // Asks `server`, connected on `socket`, for a tunnel to `target`. Gives the payload bytes
  // that were read past the server's answer.
  virtual Task<base::Result<std::string>> Handshake(tcp::socket& socket, const ProxyServer& server,
                                                    const Target& target) = 0;
};

// A UDP socket towards host:port with the outbound's socket options, connected to the
// first address of the wanted family.
Task<base::Result<asio::ip::udp::socket>> ConnectUdp(const std::string& host, uint16_t port,
                                                     const SockOpt& opt, ResolveFamily family);

// The next datagram on a connected UDP socket; refusals from earlier sends are skipped.
Task<base::Result<std::string>> ReceiveDatagram(asio::ip::udp::socket& socket);

std::unique_ptr<Outbound> MakeOutbound(const OutboundConfig& config, TrafficCounters counters);

// A TCP connection to host:port with the outbound's socket options; domains are resolved
// (only to `family` addresses) and each address is tried in turn.
Task<base::Result<tcp::socket>> ConnectTcp(const std::string& host, uint16_t port,
                                           const SockOpt& opt, ResolveFamily family);

}  // namespace ombrix::core
