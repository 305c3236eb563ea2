// Coroutine helpers for tests that drive an outbound's packet flow on a loop of their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/outbound.h"
#include "core/with_timeout.h"
#include "peers.h"

namespace ombrix::core::testing {

// Runs `body` on a fresh event loop and hands back its result.
template <class T>
T RunOnLoop(std::function<Task<T>()> body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  return done.get();
}

// Sends a datagram of each size through `flow` to an echo service and checks that the same
// bytes come back; UDP may drop one even on loopback, so each is sent up to five times.
// Empty when all came back; `sent` and `received` add up the payload bytes.
inline Task<std::string> EchoEach(PacketConn& flow, const std::vector<size_t>& sizes,
                                  int64_t& sent, int64_t& received) {
  using namespace std::chrono_literals;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string datagram = Pattern(sizes[i], uint32_t(i));
    for (int attempt = 0;; ++attempt) {
      if (attempt == 5) co_return "no echo for datagram " + std::to_string(i);
      base::Error e = co_await flow.Send(datagram);
      if (!e.ok()) co_return e.text();
      sent += int64_t(datagram.size());
      auto reply = co_await WithTimeout(flow.Receive(), 1s);
      if (reply.ok()) received += int64_t(reply->size());
      if (reply.ok() && *reply == datagram) break;
      if (reply.ok()) co_return "datagram " + std::to_string(i) + " came back changed";
    }
  }
  co_return std::string();
}

}  // namespace ombrix::core::testing
