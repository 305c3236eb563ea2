/*
 * Sends one request over a Unix socket and blocks until the answer, a failure or the timeout. Both
 * functions queue asynchronous operations beside a timer on a private io_context and run it on the
 * calling thread, so the handlers can use local variables by reference and need no locks. Call
 * parses a full HTTP response, while Raw keeps whatever bytes come back.
 */
#include "http_client.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>

namespace ombrix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpResult Call(const std::string& socket_path, const std::string& method,
                const std::string& target, const std::string& body,
                std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::local::stream_protocol::socket sock(io);
  HttpResult out;
  beast::error_code ec;
  sock.connect(asio::local::stream_protocol::endpoint(socket_path), ec);
  if (ec) return out;

  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "ombrixd");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Derives the length header from the body, so it has to follow the assignment above.
  req.prepare_payload();

  beast::flat_buffer buf;
  http::response<http::string_body> res;
  asio::steady_timer timer(io, timeout);
  timer.async_wait([&](beast::error_code e) {
    // Closing the socket makes the pending operation fail, which ends io.run() with status still
    // 0. A cancelled timer arrives here with an error and closes nothing.
    if (!e) sock.close();
  });
  http::async_write(sock, req, [&](beast::error_code e, size_t) {
    if (e) return;
    http::async_read(sock, buf, res, [&](beast::error_code e2, size_t) {
      // Otherwise io.run() would wait out the whole timeout after a finished answer.
      timer.cancel();
      if (e2) return;
      out.status = res.result_int();
      out.content_type = std::string(res[http::field::content_type]);
      out.body = res.body();
    });
  });
  io.run();
  return out;
}

int RawResult::status() const {
  // The shortest usable start is "HTTP/1.1 200", 12 characters, with the code at offset 9; atoi
  // stops at the space after it.
  if (received.rfind("HTTP/1.1 ", 0) != 0 || received.size() < 12) return 0;
  return std::atoi(received.c_str() + 9);
}

RawResult Raw(const std::string& socket_path, const std::string& bytes,
              std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::local::stream_protocol::socket sock(io);
  RawResult out;
  beast::error_code ec;
  sock.connect(asio::local::stream_protocol::endpoint(socket_path), ec);
  if (ec) return out;
  asio::steady_timer timer(io, timeout);
  timer.async_wait([&](beast::error_code e) {
    if (!e) sock.close();
  });
  std::array<char, 4096> buf;
  std::function<void()> read = [&] {
    sock.async_read_some(asio::buffer(buf), [&](beast::error_code e, size_t n) {
      // Bytes that arrive together with an error are still kept.
      out.received.append(buf.data(), n);
      if (!e) return read();
      // The timer's own close shows up as operation_aborted, so only an end or reset from the
      // server sets closed.
      if (e != asio::error::operation_aborted) out.closed = true;
      timer.cancel();
    });
  };
  // A server that answers early may close before it has all of the bytes; what it sent
  // is read all the same.
  asio::async_write(sock, asio::buffer(bytes), [](beast::error_code, size_t) {});
  read();
  io.run();
  return out;
}

}  // namespace ombrix::testing
