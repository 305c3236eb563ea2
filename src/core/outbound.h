// Outbounds carry a connection to its destination: straight (freedom), nowhere (blackhole)
// or through another proxy (socks, http).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "core/config.h"
#include "core/net.h"
#include "core/stats.h"
#include "core/stream.h"

namespace ombrix::core {

// The failure of a blackhole: the connection was refused on purpose.
extern const base::Error& ErrBlocked;

// A connected stream to the destination: a plain socket, or (when `stream` is set) the
// layers of a proxy protocol. `early` holds bytes the peer already sent that belong to the
// payload.
struct Upstream {
  tcp::socket socket;
  std::string early;
  StreamPtr stream = nullptr;
};

// One UDP flow through an outbound: datagrams to and from the destination it was opened for.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Task<base::Error> Send(std::span<const char> payload) = 0;
  // The next datagram from the destination; a failure once the flow has ended.
  virtual Task<base::Result<std::string>> Receive() = 0;
  virtual void Close() = 0;
};

class Outbound {
 public:
  Outbound(const OutboundConfig& config, TrafficCounters counters)
      : config_(config), counters_(counters) {}
  virtual ~Outbound() = default;

  // Connects to `target`. The caller bounds the time it may take.
  virtual Task<base::Result<Upstream>> Dial(Target target) = 0;
  // Opens a UDP flow to `target`.
  virtual Task<base::Result<std::unique_ptr<PacketConn>>> DialUdp(Target target);

  const std::string& tag() const { return config_.tag; }
  const OutboundConfig& config() const { return config_; }
  const TrafficCounters& counters() const { return counters_; }

 private:
  OutboundConfig config_;
  TrafficCounters counters_;
};

std::unique_ptr<Outbound> MakeOutbound(const OutboundConfig& config, TrafficCounters counters);

// A TCP connection to host:port with the outbound's socket options; domains are resolved
// (only to `family` addresses) and each address is tried in turn.
Task<base::Result<tcp::socket>> ConnectTcp(const std::string& host, uint16_t port,
                                           const SockOpt& opt, ResolveFamily family);

}  // namespace ombrix::core
