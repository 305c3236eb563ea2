// Asio names shared by the engine's network code. Every connection runs as a coroutine on
// one loop of a single thread (or a strand of its own), so its sockets are never touched from
// two threads at once.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace ombrix::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
template <class T>
using Task = asio::awaitable<T>;

// Completion tokens that hand back error codes instead of throwing.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Where a connection wants to go: a domain or an address literal (IPv6 without brackets).
struct Target {
  std::string host;
  uint16_t port = 0;
};

// "host:port", with brackets around IPv6 literals.
std::string HostPort(const std::string& host, uint16_t port);

// Runs `op` and gives up after `limit` with "timed out"; giving up cancels what `op` awaits.
template <class T>
Task<base::Result<T>> WithTimeout(Task<base::Result<T>> op,
                                  std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // A timer cancelled because `op` finished first must not throw: an exception per call
  // costs more than all the rest of it.
  auto r = co_await (std::move(op) || timer.async_wait(kNoThrow));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return base::Error::New("timed out");
}

}  // namespace ombrix::core
