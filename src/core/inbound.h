// The local proxy inbound: SOCKS5 and HTTP (CONNECT and plain forwarding) on one port, told
// apart by the first byte a client sends.
#pragma once

#include <atomic>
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

// One client connection; `first` holds the bytes already read from it (at least one) and
// `process` is the client's program. `deadline` ends the handshake when it takes longer than
// kHandshakeLimit (it cancels the client's reads and writes); the handler stops it once the
// handshake is done.
Task<void> ServeSocks5(tcp::socket& client, std::string first, asio::steady_timer& deadline,
                       const InboundContext& ctx, std::string process);
Task<void> ServeHttp(tcp::socket& client, std::string first, asio::steady_timer& deadline,
                     const InboundContext& ctx, std::string process);

class MixedInbound {
 public:
  // The first loop alone watches the listening socket, and serves a client it accepts itself
  // unless it already has kSpreadAfter connections more than the least busy loop, which then
  // gets the client instead. Clients one after another stay on one loop, where the end of
  // one and the start of the next share a wake-up, while a burst spreads over the loops.
  // (With every loop watching, every loop woke for every client.)
  MixedInbound(Loops& loops, const InboundConfig& config, InboundContext ctx);

  // Binds the listening socket (so that a busy port fails the start).
  base::Error Listen();
  void Serve();
  void Stop();
  uint16_t port() const { return port_; }
  const std::string& tag() const { return ctx_.tag; }

 private:
  static constexpr int kSpreadAfter = 2;

  Task<void> AcceptLoop();
  // The loop for the next client, counted as one of its connections.
  size_t PickLoop();
  // Serves `client` on loop `i`; the client is already counted there.
  void ServeOn(size_t i, tcp::socket client);
  // Handles `client` on loop `loop`, then counts it off there.
  Task<void> Counted(tcp::socket client, size_t loop);
  Task<void> Handle(tcp::socket client);

  Loops& loops_;
  InboundConfig config_;
  InboundContext ctx_;
  tcp::acceptor acceptor_;
  tcp protocol_ = tcp::v4();
  // Connections each loop serves.
  std::vector<std::atomic<int>> active_;
  uint16_t port_ = 0;
};

}  // namespace ombrix::core
