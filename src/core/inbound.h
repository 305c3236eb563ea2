// The local proxy inbound: SOCKS5 and HTTP (CONNECT and plain forwarding) on one port, told
// apart by the first byte a client sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/config.h"
#include "core/dispatcher.h"
#include "core/loops.h"
#include "core/net.h"
#include "core/stats.h"

namespace ombrix::core {

inline constexpr std::chrono::seconds kHandshakeLimit{30};

// What the protocol handlers of one inbound share.
struct InboundContext {
  std::string tag;
  std::vector<Account> accounts;  // empty: no authentication asked
  Dispatcher* dispatcher = nullptr;
  TrafficCounters counters;
  std::shared_ptr<base::Logger> log;
  // Where to look up the client's program; nullptr when no rule asks for it.
  asio::thread_pool* blocking = nullptr;
};

// One client connection, its first byte already read.
// One client connection, its first byte already read; `process` is the client's program.
Task<void> ServeSocks5(tcp::socket client, const InboundContext& ctx, std::string process);
Task<void> ServeHttp(tcp::socket client, std::string first, const InboundContext& ctx,
                     std::string process);

class MixedInbound {
 public:
  // Every loop accepts from the same listening socket and serves the clients it took, so a
  // new connection never waits for a hand-over to another thread.
  MixedInbound(Loops& loops, const InboundConfig& config, InboundContext ctx);

  // Binds the listening socket (so that a busy port fails the start).
  base::Error Listen();
  void Serve();
  void Stop();
  uint16_t port() const { return port_; }
  const std::string& tag() const { return ctx_.tag; }

 private:
  Task<void> AcceptLoop(tcp::acceptor& acceptor);
  Task<void> Handle(tcp::socket client);

  Loops& loops_;
  InboundConfig config_;
  InboundContext ctx_;
  // One per loop, each on a descriptor of its own for the one listening socket.
  std::vector<tcp::acceptor> acceptors_;
  uint16_t port_ = 0;
};

}  // namespace ombrix::core
