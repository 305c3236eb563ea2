// Copies bytes both ways between a client and the stream its outbound opened, counting
// them, until both directions have ended or the connection has been idle too long.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel_copy.h"
#include "core/net.h"
#include "core/stats.h"

namespace ombrix::core {

inline constexpr size_t kRelayBuffer = 128 * 1024;
// The memory copy's buffer, per thread.
inline constexpr size_t kScratch = 64 * 1024;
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
  Clock::duration idle = kIdleLimit;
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

// Where a direction copies through memory: one per thread, used only between two steps that
// never wait, so no connection holds a buffer while it is idle.
inline char* Scratch() {
  thread_local std::array<char, kScratch> scratch;
  return scratch.data();
}

// Pump for sockets set non-blocking. A direction starts out copying through memory, which
// costs a short exchange nothing to set up; a read that fills the whole buffer shows a bulk
// transfer, and from then on the bytes move inside the kernel.
template <class From, class To>
Task<void> KernelPump(From& from, To& to, Counter* a, Counter* b, State& st) {
  using S = KernelCopy::Status;
  std::unique_ptr<KernelCopy> pipe;
  bool kernel_copy = true;  // false once the sockets turned out not to allow it
  std::string unsent;
  for (;;) {
    if (pipe) {
      auto in = pipe->Fill(from.native_handle());
      if (in.status == S::kUnsupported && pipe->pending() == 0) {
        pipe.reset();
        kernel_copy = false;
        continue;
      }
      if (in.status == S::kWouldBlock) {
        auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, kNoThrow);
        if (wec) break;
        continue;
      }
      if (in.status == S::kEnd) {
        boost::system::error_code ignored;
        to.shutdown(asio::socket_base::shutdown_send, ignored);
        ++st.ended;
        co_return;
      }
      if (in.status != S::kMoved) break;
      st.last = Clock::now();
      bool drained = true;
      while (drained && pipe->pending() > 0) {
        auto out = pipe->Drain(to.native_handle());
        if (out.status == S::kWouldBlock) {
          auto [wec] = co_await to.async_wait(asio::socket_base::wait_write, kNoThrow);
          drained = !wec;
        } else {
          drained = out.status == S::kMoved;
        }
      }
      if (!drained) break;
      Count(a, in.bytes);
      Count(b, in.bytes);
      continue;
    }
    boost::system::error_code ec;
    char* scratch = Scratch();
    size_t n = from.read_some(asio::buffer(scratch, kScratch), ec);
    if (ec == asio::error::would_block) {
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (wec) break;
      continue;
    }
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      ++st.ended;
      co_return;
    }
    if (ec) break;
    st.last = Clock::now();
    size_t sent = to.write_some(asio::buffer(scratch, n), ec);
    if (ec && ec != asio::error::would_block) break;
    if (sent < n) {
      // The rest leaves when the destination takes it; nothing more is read meanwhile.
      unsent.assign(scratch + sent, n - sent);
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(unsent), kNoThrow);
      if (wec) break;
    }
    Count(a, int64_t(n));
    Count(b, int64_t(n));
    if (n == kScratch) {
      if (kernel_copy) pipe = KernelCopy::Make();  // nullptr: through memory again
      continue;
    }
    // A short read emptied the socket: wait instead of a read that finds nothing.
    auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, kNoThrow);
    if (wec) break;
  }
  st.abort();
}

inline Task<void> Watchdog(State& st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    auto limit = st.ended > 0 ? std::min(Clock::duration(kHalfOpenLimit), st.idle) : st.idle;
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
// After `idle` without a byte either way the connection ends.
template <class Client, class Remote>
Task<void> Relay(Client& client, Remote& remote, RelayCounters c, std::string to_remote,
                 std::string to_client,
                 std::chrono::steady_clock::duration idle = kIdleLimit) {
  using namespace asio::experimental::awaitable_operators;
  relay_detail::State st;
  st.idle = idle;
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
  boost::system::error_code ec;
  if (!client.non_blocking()) client.non_blocking(true, ec);
  if (!ec && !remote.non_blocking()) remote.non_blocking(true, ec);
  if (ec) {
    co_await ((relay_detail::Pump(client, remote, c.inbound.uplink, c.outbound.uplink, st) &&
               relay_detail::Pump(remote, client, c.outbound.downlink, c.inbound.downlink, st)) ||
              relay_detail::Watchdog(st));
    co_return;
  }
  co_await (
      (relay_detail::KernelPump(client, remote, c.inbound.uplink, c.outbound.uplink, st) &&
       relay_detail::KernelPump(remote, client, c.outbound.downlink, c.inbound.downlink, st)) ||
      relay_detail::Watchdog(st));
}

}  // namespace ombrix::core
