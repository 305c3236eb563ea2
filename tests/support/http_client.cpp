#include "http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
  req.prepare_payload();

  beast::flat_buffer buf;
  http::response<http::string_body> res;
  asio::steady_timer timer(io, timeout);
  timer.async_wait([&](beast::error_code e) {
    if (!e) sock.close();
  });
  http::async_write(sock, req, [&](beast::error_code e, size_t) {
    if (e) return;
    http::async_read(sock, buf, res, [&](beast::error_code e2, size_t) {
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

}  // namespace ombrix::testing
