// A plain HTTP/1.0 GET over a stream the caller opens (TLS tests open theirs through the
// client under test), run to its end on an event loop of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/net.h"
#include "core/stream.h"
#include "core/with_timeout.h"

namespace ombrix::core::testing {

// Asks for "/" on `s` and reads the answer to its end, each read within 5 s.
inline Task<base::Result<std::string>> FetchPage(Stream& s) {
  using namespace std::chrono_literals;
  OMBRIX_CO_RETURN_IF_ERROR(co_await WriteText(s, "GET / HTTP/1.0\r\n\r\n"));
  std::string page;
  std::vector<char> buf(4096);
  for (;;) {
    OMBRIX_CO_ASSIGN_OR_RETURN(size_t n, co_await WithTimeout(s.ReadSome(buf), 5s));
    if (n == 0) break;
    page.append(buf.data(), n);
  }
  co_return page;
}

// Runs `fetch`; {true, the failure's text} when it failed, else {false, the page}.
inline std::pair<bool, std::string> RunFetch(
    const std::function<Task<base::Result<std::string>>()>& fetch) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> Task<std::pair<bool, std::string>> {
        auto r = co_await fetch();
        co_return r.ok() ? std::make_pair(false, *r) : std::make_pair(true, r.error().text());
      },
      asio::use_future);
  io.run();
  return done.get();
}

}  // namespace ombrix::core::testing
