// A time bound on one coroutine. Kept apart from net.h: Asio's awaitable operators are heavy to
// compile and only a few files race an operation against a timer.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "base/result.h"
#include "core/net.h"

namespace ombrix::core {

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
