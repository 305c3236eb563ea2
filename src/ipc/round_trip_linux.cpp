#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/round_trip.h"
#include "ipc/transport.h"

namespace ombrix::ipc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct IdleConnections {
  std::mutex mu;
  std::vector<int> fds;

  ~IdleConnections() {
    for (int fd : fds) ::close(fd);
  }
};

std::shared_ptr<IdleConnections> NewIdleConnections() {
  return std::make_shared<IdleConnections>();
}

namespace {

constexpr size_t kMaxIdle = 4;

// An idle connection that the server has not closed meanwhile, or -1.
int TakeIdle(IdleConnections& idle) {
  std::lock_guard lock(idle.mu);
  while (!idle.fds.empty()) {
    int fd = idle.fds.back();
    idle.fds.pop_back();
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
    ::close(fd);  // closed by the server, or carrying bytes nobody asked for
  }
  return -1;
}

void PutIdle(IdleConnections& idle, int fd) {
  std::lock_guard lock(idle.mu);
  if (idle.fds.size() >= kMaxIdle) {
    ::close(fd);
    return;
  }
  idle.fds.push_back(fd);
}

// The I/O of one exchange. The context's end posts a close of the socket onto the loop; the
// posted handler holds only a weak reference, so nothing outlives the exchange.
struct Conn {
  asio::io_context io;
  asio::local::stream_protocol::socket sock{io};
};

base::Error Failure(std::string_view step, const beast::error_code& ec) {
  return base::Errorf("{}: {}", step, ec.message());
}

struct Outcome {
  base::Result<RawAnswer> answer = base::Error::New("no answer");
  bool heard = false;  // some of the answer arrived
};

// One request on `fd`, which the exchange owns: it goes back to `idle` when the server keeps
// it open after an answer read to its end, and is closed otherwise.
Outcome Exchange(const base::Context& ctx, IdleConnections& idle, int fd,
                 const http::request<http::string_body>& req, size_t limit) {
  auto conn = std::make_shared<Conn>();
  beast::error_code ec;
  conn->sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return {Failure("socket", ec), false};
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

  Outcome out;
  out.heard = parser.got_some();
  if (write_ec || (read_ec && !parser.is_header_done())) {
    out.answer = write_ec ? Failure("write", write_ec) : Failure("read", read_ec);
    return out;
  }
  if (read_ec && ctx.Done()) {
    out.answer = ctx.Err();
    return out;
  }
  bool reusable = !read_ec && parser.is_done() && parser.get().keep_alive() && buf.size() == 0 &&
                  conn->sock.is_open();
  if (reusable) {
    beast::error_code release_ec;
    int kept = conn->sock.release(release_ec);
    if (!release_ec) PutIdle(idle, kept);
  }
  RawAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body = std::move(parser.get().body());
  if (answer.body.size() > limit) answer.body.resize(limit);
  out.answer = std::move(answer);
  return out;
}

}  // namespace

base::Result<RawAnswer> RoundTrip(const base::Context& ctx, IdleConnections& idle,
                                  const std::string& socket_path, std::string_view method,
                                  const std::string& target, const std::string& body,
                                  bool json_body, size_t limit) {
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(target);
  req.version(11);
  req.set(http::field::host, "ombrixd");
  if (json_body) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();

  OMBRIX_RETURN_IF_ERROR(ctx.Err());
  int fd = TakeIdle(idle);
  if (fd >= 0) {
    Outcome reused = Exchange(ctx, idle, fd, req, limit);
    // The server may close an idle connection just as the request goes out; nothing of an
    // answer came back, so the request goes again on a connection of its own.
    if (reused.answer.ok() || reused.heard || ctx.Done()) return std::move(reused.answer);
  }
  OMBRIX_ASSIGN_OR_RETURN(auto dialled, Dial(socket_path));
  return std::move(Exchange(ctx, idle, dialled, req, limit).answer);
}

}  // namespace ombrix::ipc
