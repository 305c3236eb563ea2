// Copies bytes both ways between a client and the stream its outbound opened, counting
// them, until both directions have ended or the connection has been idle too long.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/kernel_copy.h"
#include "core/net.h"
#include "core/stats.h"

namespace ombrix::core {

inline constexpr size_t kRelayBuffer = 128 * 1024;
inline constexpr std::chrono::seconds kIdleLimit{300};
// Once one direction has ended, the other may stay silent only this long.
inline constexpr std::chrono::seconds kHalfOpenLimit{30};

// Counters for the client-to-destination (up) and destination-to-client (down) bytes:
// the inbound's and the outbound's.
struct RelayCounters {
  TrafficCounters inbound;
  TrafficCounters outbound;
};

namespace relay_detail {

using Clock = std::chrono::steady_clock;

struct State {
  Clock::time_point last = Clock::now();
  int ended = 0;
  std::function<void()> abort;
};

template <class From, class To>
Task<void> Pump(From& from, To& to, Counter* a, Counter* b, State& st) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) {
      st.last = Clock::now();
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
      if (wec) {
        st.abort();
        co_return;
      }
      Count(a, int64_t(n));
      Count(b, int64_t(n));
    }
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      ++st.ended;
      co_return;
    }
    if (ec) {
      st.abort();
      co_return;
    }
  }
}

// The same as Pump, with the bytes moved inside the kernel; falls back to Pump where the
// sockets do not allow it.
template <class From, class To>
Task<void> KernelPump(From& from, To& to, Counter* a, Counter* b, State& st) {
  auto pipe = KernelCopy::Make();
  boost::system::error_code ec;
  from.native_non_blocking(true, ec);
  to.native_non_blocking(true, ec);
  if (!pipe || ec) {
    co_await Pump(from, to, a, b, st);
    co_return;
  }
  using S = KernelCopy::Status;
  for (;;) {
    auto in = pipe->Fill(from.native_handle());
    if (in.status == S::WouldBlock) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (wec) {
        st.abort();
        co_return;
      }
      continue;
    }
    if (in.status == S::Unsupported && pipe->pending() == 0) {
      co_await Pump(from, to, a, b, st);
      co_return;
    }
    if (in.status == S::End) {
      boost::system::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      ++st.ended;
      co_return;
    }
    if (in.status != S::Moved) {
      st.abort();
      co_return;
    }
    st.last = Clock::now();
    while (pipe->pending() > 0) {
      auto out = pipe->Drain(to.native_handle());
      if (out.status == S::WouldBlock) {
        auto [wec] = co_await to.async_wait(asio::socket_base::wait_write, kNoThrow);
        if (wec) {
          st.abort();
          co_return;
        }
      } else if (out.status != S::Moved) {
        st.abort();
        co_return;
      }
    }
    Count(a, in.bytes);
    Count(b, in.bytes);
  }
}

inline Task<void> Watchdog(State& st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    auto limit = st.ended > 0 ? Clock::duration(kHalfOpenLimit) : Clock::duration(kIdleLimit);
    if (Clock::now() - st.last > limit) {
      st.abort();
      co_return;
    }
  }
}

template <class S>
Task<bool> WriteAll(S& s, const std::string& bytes) {
  if (bytes.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kNoThrow);
  co_return !ec;
}

}  // namespace relay_detail

// `to_remote` and `to_client` are bytes already taken from one side and owed to the other.
template <class Client, class Remote>
Task<void> Relay(Client& client, Remote& remote, RelayCounters c, std::string to_remote,
                 std::string to_client) {
  using namespace asio::experimental::awaitable_operators;
  relay_detail::State st;
  st.abort = [&] {
    boost::system::error_code ignored;
    client.close(ignored);
    remote.close(ignored);
  };
  if (!co_await relay_detail::WriteAll(remote, to_remote)) co_return;
  Count(c.inbound.uplink, int64_t(to_remote.size()));
  Count(c.outbound.uplink, int64_t(to_remote.size()));
  if (!co_await relay_detail::WriteAll(client, to_client)) co_return;
  Count(c.inbound.downlink, int64_t(to_client.size()));
  Count(c.outbound.downlink, int64_t(to_client.size()));
  co_await (
      (relay_detail::KernelPump(client, remote, c.inbound.uplink, c.outbound.uplink, st) &&
       relay_detail::KernelPump(remote, client, c.outbound.downlink, c.inbound.downlink, st)) ||
      relay_detail::Watchdog(st));
}

}  // namespace ombrix::core
