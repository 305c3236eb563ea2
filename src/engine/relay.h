// A one-connection loopback relay: a local HTTP client connects to Port() and its bytes are
// carried over a connection dialled through the core, so the client's own TLS and HTTP work
// unchanged on top of the core's stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "core/core.h"

namespace ombrix::engine {

class Relay {
 public:
  using Dialer = std::function<base::Result<core::Conn>()>;

  // Listens on 127.0.0.1 and serves the first connection from `peer_port` (the port the client
  // socket is bound to, so no other local program can slip in) on a thread of its own.
  static base::Result<std::unique_ptr<Relay>> Start(Dialer dial);
  virtual ~Relay() = default;  // stops relaying and waits for the thread

  virtual uint16_t Port() const = 0;
  // Only a client bound to this port is served; 0 until the client socket exists.
  virtual void ExpectPeer(uint16_t peer_port) = 0;
  // The dialler's failure, once the client has connected and the dial failed.
  virtual base::Error DialError() = 0;
};

// A TCP socket bound to 127.0.0.1 on a free port, for the client side; -1 on failure.
int BoundLoopbackSocket(uint16_t& port);

}  // namespace ombrix::engine
