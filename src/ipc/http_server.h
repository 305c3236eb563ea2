// An HTTP/1.1 server for the local API on a stream-socket listener. Requests are handed to
// one handler as Exchanges. A handler may answer at once, run blocking work on a thread of
// its own, or wait for a Signal without holding any thread (long-polls cost a socket and a
// timer).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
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
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
};

// One request in flight. Every method may be called from any thread.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const HttpRequest& request() const = 0;
  // Ends when the client goes away or the answer has been sent; carries the connection's
  // values.
  virtual const base::Context& context() const = 0;
  // Sends the answer; later calls are ignored.
  virtual void Reply(HttpResponse response) = 0;
  // Runs `then` on the server's thread once `signal` fires or `timeout` passes. When the
  // client goes away first, `then` is dropped and no answer is sent.
  virtual void WaitThen(base::Signal signal, std::chrono::nanoseconds timeout,
                        std::function<void()> then) = 0;
  // Runs `work` on a thread of its own, for handlers that block.
  virtual void Blocking(std::function<void()> work) = 0;
};

class HttpServer {
 public:
  struct Options {
    std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(2);
    size_t body_limit = 16 << 20;
    // Called for every accepted connection with the server's context; the context it returns
    // (usually with values added) is the parent of that connection's request contexts.
    std::function<base::Context(const base::Context&, int fd)> on_connect;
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
