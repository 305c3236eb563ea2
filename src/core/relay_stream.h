// Copies bytes both ways between a client socket and an outbound's layered stream, counting
// the payload only (what the user sent and received, not the protocols' framing). A stream
// that fails (the server closed early, stalled or sent something that does not decrypt) ends
// this connection alone, with its reason logged.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/outbound.h"
#include "core/relay.h"
#include "core/stream.h"

namespace ombrix::core {

namespace relay_detail {

template <class Client>
Task<void> PumpToStream(Client& from, Stream& to, Counter* a, Counter* b, State& st) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) {
      st.last = Clock::now();
      std::span<const char> piece(buffer.data(), n);
      base::Error written = co_await to.Write(piece);
      if (!written.ok()) {
        st.abort();
        co_return;
      }
      Count(a, int64_t(n));
      Count(b, int64_t(n));
    }
    if (ec == asio::error::eof) {
      (void)co_await to.CloseWrite();
      ++st.ended;
      co_return;
    }
    if (ec) {
      st.abort();
      co_return;
    }
  }
}

template <class Client>
Task<void> PumpFromStream(Stream& from, Client& to, Counter* a, Counter* b, State& st,
                          base::Error& failure) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    auto n = co_await from.ReadSome(std::span<char>(buffer));
    if (!n.ok()) {
      failure = n.error();
      st.abort();
      co_return;
    }
    if (*n == 0) {
      boost::system::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      ++st.ended;
      co_return;
    }
    st.last = Clock::now();
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), *n), kNoThrow);
    if (wec) {
      st.abort();
      co_return;
    }
    Count(a, int64_t(*n));
    Count(b, int64_t(*n));
  }
}

}  // namespace relay_detail

// `to_remote` are bytes the client already sent. `log` (may be null) gets the reason when the
// outbound's stream fails.
template <class Client>
Task<void> RelayStream(Client& client, Stream& remote, RelayCounters c, std::string to_remote,
                       base::Logger* log, std::string_view tag,
                       std::chrono::steady_clock::duration idle = kIdleLimit) {
  using namespace asio::experimental::awaitable_operators;
  relay_detail::State st;
  st.idle = idle;
  bool aborted = false;
  st.abort = [&] {
    aborted = true;
    boost::system::error_code ignored;
    client.close(ignored);
    remote.Close();
  };
  if (!to_remote.empty()) {
    std::span<const char> owed(to_remote);
    base::Error written = co_await remote.Write(owed);
    if (!written.ok()) {
      remote.Close();
      co_return;
    }
    Count(c.inbound.uplink, int64_t(to_remote.size()));
    Count(c.outbound.uplink, int64_t(to_remote.size()));
  }
  base::Error failure;
  co_await ((relay_detail::PumpToStream(client, remote, c.inbound.uplink, c.outbound.uplink,
                                        st) &&
             relay_detail::PumpFromStream(remote, client, c.outbound.downlink,
                                          c.inbound.downlink, st, failure)) ||
            relay_detail::Watchdog(st));
  if (!aborted) remote.Close();
  if (!failure.ok() && log != nullptr) {
    log->Warn("connection ended", "outbound", tag, "err", failure.text());
  }
}

// Relays through whichever the outbound opened: a plain socket or a layered stream.
template <class Client>
Task<void> RelayUpstream(Client& client, Upstream& up, RelayCounters c, std::string to_remote,
                         base::Logger* log, std::string_view tag) {
  if (up.stream) {
    co_await RelayStream(client, *up.stream, c, std::move(to_remote), log, tag, up.idle);
  } else {
    co_await Relay(client, up.socket, c, std::move(to_remote), std::move(up.early), up.idle);
  }
}

}  // namespace ombrix::core
