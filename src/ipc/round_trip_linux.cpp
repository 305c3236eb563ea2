#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "ipc/round_trip.h"
#include "ipc/transport.h"

namespace ombrix::ipc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The I/O of one exchange. The context's end posts a close of the socket onto the loop; the
// posted handler holds only a weak reference, so nothing outlives the exchange.
struct Conn {
  asio::io_context io;
  asio::local::stream_protocol::socket sock{io};
};

base::Error Failure(std::string_view step, const beast::error_code& ec) {
  return base::Errorf("{}: {}", step, ec.message());
}

}  // namespace

base::Result<RawAnswer> RoundTrip(const base::Context& ctx, const std::string& socket_path,
                                  std::string_view method, const std::string& target,
                                  const std::string& body, bool json_body, size_t limit) {
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(target);
  req.version(11);
  req.set(http::field::host, "ombrixd");
  req.set(http::field::connection, "close");
  if (json_body) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();

  if (auto err = ctx.Err()) return err;
  auto fd = Dial(socket_path);
  if (!fd.ok()) return fd.error();

  auto conn = std::make_shared<Conn>();
  beast::error_code ec;
  conn->sock.assign(asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Failure("socket", ec);
  }

  base::Signal done = ctx.DoneSignal();
  std::weak_ptr<Conn> weak = conn;
  uint64_t watch = done.OnFire([weak] {
    if (auto c = weak.lock()) {
      asio::post(c->io, [weak] {
        if (auto c = weak.lock()) {
          beast::error_code ignored;
          c->sock.close(ignored);
        }
      });
    }
  });

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limit);
  beast::error_code write_ec, read_ec;
  http::async_write(conn->sock, req, [&](const beast::error_code& e, size_t) {
    write_ec = e;
    if (e) return;
    http::async_read(conn->sock, buf, parser,
                     [&](const beast::error_code& e2, size_t) { read_ec = e2; });
  });
  conn->io.run();
  done.Remove(watch);

  if (write_ec || (read_ec && !parser.is_header_done())) {
    if (auto err = ctx.Err()) return err;
    return write_ec ? Failure("write", write_ec) : Failure("read", read_ec);
  }
  if (read_ec) {
    if (auto err = ctx.Err()) return err;
  }
  RawAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body = std::move(parser.get().body());
  if (answer.body.size() > limit) answer.body.resize(limit);
  return answer;
}

}  // namespace ombrix::ipc
