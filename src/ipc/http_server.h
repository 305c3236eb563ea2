// An HTTP/1.1 server for the local API on a stream-socket listener. Requests are handed to
// one handler as Exchanges. A handler may answer at once, run blocking work on a thread of
// its own, or wait for a Signal without holding any thread (long-polls cost a socket and a
// timer).
//
// Every connection is admitted when it is accepted: an admission hook may refuse it (its
// first request is answered without its body being read) and names the peer it counts
// against, so one peer cannot hold more than its share of connections, nor all peers together
// more than the server's bound. Requests that break the protocol, are too large or arrive too
// slowly are answered 400, 413, 431 or 408 and their connection is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "ipc/limits.h"
#include "ipc/peer.h"
#include "ipc/transport.h"

namespace ombrix::ipc {

struct HttpRequest {
  std::string method;
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // first value of each parameter, decoded
  std::string content_type;
  std::string body;
};

struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(int status, std::string content_type, std::string body)
      : status(status), content_type(std::move(content_type)), body(std::move(body)) {}
  // An answer whose body many answers share without a copy each.
  HttpResponse(int status, std::string content_type, std::shared_ptr<const std::string> body)
      : status(status), content_type(std::move(content_type)), shared_body(std::move(body)) {}

  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // when set, sent in place of `body`
};

// One request in flight. Every method may be called from any thread.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const HttpRequest& request() const = 0;
  // Ends when the client goes away or the answer has been sent.
  virtual const base::Context& context() const = 0;
  // Who is on the other end of the connection, as found when it was accepted; none when it
  // could not be told.
  virtual const std::optional<Peer>& peer() const = 0;
  // Sends the answer; later calls are ignored.
  virtual void Reply(HttpResponse response) = 0;
  // Runs `then` on the server's thread once `signal` fires or `timeout` passes. When the
  // client goes away first, `then` is dropped and no answer is sent.
  virtual void WaitThen(base::Signal signal, std::chrono::nanoseconds timeout,
                        std::function<void()> then) = 0;
  // Runs `work` on a thread of its own, for handlers that block.
  virtual void Blocking(std::function<void()> work) = 0;
};

// What the server makes of a connection it has just accepted.
struct Admission {
  Admission() = default;
  explicit Admission(base::Context context) : context(std::move(context)) {}

  // The parent of the connection's request contexts (the server's, usually).
  base::Context context = base::Context::Background();
  // Who is on the other end; every exchange of the connection carries it.
  std::optional<Peer> peer;
  // When set, the connection's first request is answered with this as soon as its header has
  // arrived, without its body being read, and the connection is closed.
  std::optional<HttpResponse> refusal;
  // The key of the peer whose connections this one counts among; none: the connection is not
  // bounded.
  std::optional<uint64_t> counted_as;
};

class HttpServer {
 public:
  struct Options {
    std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
    // For the whole body, counted from the end of the header.
    std::chrono::nanoseconds body_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(2);
    size_t header_limit = 8 << 10;
    size_t body_limit = kRequestLimit;
    // Bounded connections open at once: of one peer, and of all peers together. A connection
    // past either bound is answered 429 or 503 at once and closed.
    size_t max_per_peer = 32;
    size_t max_connections = 256;
    // Called for every accepted connection with the server's context and the socket. Without
    // it every connection is admitted, unbounded, under the server's context.
    std::function<Admission(const base::Context&, int fd)> admit;
  };
  using Handler = std::function<void(const std::shared_ptr<Exchange>&)>;

  HttpServer(Handler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until `ctx` ends, then stops accepting, closes idle connections and gives running
  // requests up to the grace period. Returns no error after such an orderly end.
  base::Error Serve(const base::Context& ctx, Listener listener);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::ipc
