#include "ipc/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "http/url.h"

namespace ombrix::ipc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;

namespace {

void SplitTarget(std::string_view target, HttpRequest& req) {
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return;
  for (auto& [name, values] : ombrix::http::ParseQuery(target.substr(q + 1))) {
    req.query.emplace(name, std::move(values.front()));
  }
}

// A response body that shares its bytes: the answers of one status version all send the same
// string instead of a copy each.
struct SharedBody {
  using value_type = std::shared_ptr<const std::string>;

  static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (!body_) return boost::none;
      return {{const_buffers_type(body_->data(), body_->size()), false}};
    }

   private:
    const value_type& body_;
  };
};

HttpResponse Plain(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

bool IsProtocolError(const beast::error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Answers a connection past its bound without reading from it, and closes it. The answer is
// a few hundred bytes on a fresh socket, so one non-blocking send takes it whole.
void TurnAway(Socket& sock, int status) {
  http::response<http::string_body> res(static_cast<http::status>(status), 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "too many connections\n";
  res.keep_alive(false);
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  std::string bytes = out.str();
  (void)::send(sock.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ignored;
  sock.shutdown(Socket::shutdown_both, ignored);
  sock.close(ignored);
}

constexpr std::chrono::milliseconds kFirstAcceptRetry{10};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

}  // namespace

class Session;

struct HttpServer::Impl {
  Handler handler;
  Options options;

  // Everything the destructors of sessions and exchanges touch is declared before `io`, so it
  // outlives the handlers that the io context destroys last.
  std::mutex bounds_mu;
  size_t bounded = 0;                   // connections counted against the bounds
  std::map<uint64_t, size_t> per_peer;  // of them, by peer
  std::atomic<int> active{0};           // exchanges not yet answered or dropped

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu;
  std::list<Worker> threads;

  base::Context ctx = base::Context::Background();
  bool stopping = false;  // io thread only
  asio::io_context io;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  asio::steady_timer accept_retry{io};
  std::chrono::milliseconds accept_wait{0};    // io thread only
  std::list<std::weak_ptr<Session>> sessions;  // io thread only

  Impl(Handler h, Options o) : handler(std::move(h)), options(std::move(o)) {}
  void Accept();
  void RetryAccept();
  void Admit(Socket sock);
  // A place for one more connection of `peer`: 0 when it is taken, else the status that turns
  // the connection away.
  int Reserve(uint64_t peer);
  void Release(uint64_t peer);
  // Joins the workers that have finished; needs threads_mu.
  void ReapLocked();
  void BeginShutdown();
};

class ExchangeImpl;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl* server, Socket sock, Admission admission)
      : server_(server),
        sock_(std::move(sock)),
        timer_(server->io),
        conn_ctx_(std::move(admission.context)),
        refusal_(std::move(admission.refusal)),
        peer_(admission.peer),
        counted_as_(admission.counted_as) {}
  ~Session() {
    if (counted_as_) server_->Release(*counted_as_);
  }

  void ReadRequest();
  void Write(HttpResponse response, bool keep_alive);
  void Close() {
    beast::error_code ec;
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
    Disarm();
  }
  bool idle() const { return idle_; }
  Socket& socket() { return sock_; }
  HttpServer::Impl* server() const { return server_; }
  const std::optional<Peer>& peer() const { return peer_; }
  void Watch(std::shared_ptr<ExchangeImpl> ex);
  void StopWatching() {
    ++watch_gen_;
    beast::error_code ec;
    sock_.cancel(ec);
  }

 private:
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  // Answers a request that cannot be served and closes the connection afterwards.
  void Finish(HttpResponse response) { Write(std::move(response), false); }
  void Fail(const beast::error_code& ec);
  // Cuts the read in progress short when `limit` passes first.
  void Arm(std::chrono::nanoseconds limit);
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  HttpServer::Impl* server_;
  Socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  base::Context conn_ctx_;
  std::optional<HttpResponse> refusal_;
  std::optional<Peer> peer_;
  std::optional<uint64_t> counted_as_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool idle_ = true;
  uint64_t watch_gen_ = 0;
};

class ExchangeImpl : public Exchange, public std::enable_shared_from_this<ExchangeImpl> {
 public:
  ExchangeImpl(std::shared_ptr<Session> session, HttpRequest req, const base::Context& parent,
               bool keep_alive)
      : session_(std::move(session)), req_(std::move(req)), keep_alive_(keep_alive) {
    auto [ctx, cancel] = parent.WithCancel();
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    session_->server()->active++;
  }
  ~ExchangeImpl() override {
    cancel_();
    if (!finished_.exchange(true)) session_->server()->active--;
  }

  const HttpRequest& request() const override { return req_; }
  const base::Context& context() const override { return ctx_; }
  const std::optional<Peer>& peer() const override { return session_->peer(); }

  void Reply(HttpResponse response) override {
    if (replied_.exchange(true)) return;
    asio::post(session_->server()->io,
               [self = shared_from_this(), r = std::move(response)] { self->Send(std::move(r)); });
  }

  void WaitThen(base::Signal signal, std::chrono::nanoseconds timeout,
                std::function<void()> then) override {
    asio::post(session_->server()->io,
               [self = shared_from_this(), signal, timeout, then = std::move(then)]() mutable {
                 self->StartWait(std::move(signal), timeout, std::move(then));
               });
  }

  void Blocking(std::function<void()> work) override {
    auto* server = session_->server();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(server->threads_mu);
    server->ReapLocked();
    std::thread thread([self = shared_from_this(), work = std::move(work), done] {
      try {
        work();
      } catch (const std::exception& e) {
        self->Breakdown(e.what());
      } catch (...) {
        self->Breakdown("unknown exception");
      }
      done->store(true);
    });
    server->threads.push_back({std::move(thread), done});
  }

  // The handler broke down: 500 without a body, and a report on standard error.
  void Breakdown(const char* what) {
    std::fprintf(stderr, "local API: handler for %s %s failed: %s\n", req_.method.c_str(),
                 req_.path.c_str(), what);
    Reply(HttpResponse{500, "", ""});
  }

  // The client closed its end (io thread).
  void ClientGone() {
    gone_ = true;
    cancel_();
    if (timer_) timer_->cancel();
    session_->Close();
    if (!finished_.exchange(true)) session_->server()->active--;
  }

 private:
  void Send(HttpResponse r) {
    if (gone_) return;
    session_->StopWatching();
    cancel_();
    if (!finished_.exchange(true)) session_->server()->active--;
    session_->Write(std::move(r), keep_alive_);
  }

  void StartWait(base::Signal signal, std::chrono::nanoseconds timeout,
                 std::function<void()> then) {
    if (gone_) return;
    timer_.emplace(session_->server()->io);
    timer_->expires_after(timeout);
    timer_->async_wait(
        [self = shared_from_this(), signal, then = std::move(then)](beast::error_code) mutable {
          signal.Remove(self->signal_hook_);
          if (self->gone_ || self->replied_) return;
          try {
            then();
          } catch (const std::exception& e) {
            self->Breakdown(e.what());
          }
        });
    std::weak_ptr<ExchangeImpl> weak = shared_from_this();
    auto& io = session_->server()->io;
    signal_hook_ = signal.OnFire([weak, &io] {
      asio::post(io, [weak] {
        if (auto self = weak.lock(); self && self->timer_) self->timer_->cancel();
      });
    });
  }

  std::shared_ptr<Session> session_;
  HttpRequest req_;
  bool keep_alive_;
  base::Context ctx_;
  base::CancelScope cancel_;
  std::atomic<bool> replied_{false};
  std::atomic<bool> finished_{false};
  bool gone_ = false;  // io thread only
  std::optional<asio::steady_timer> timer_;
  uint64_t signal_hook_ = 0;
};

void Session::Arm(std::chrono::nanoseconds limit) {
  uint64_t gen = ++timer_gen_;
  timed_out_ = false;
  timer_.expires_after(limit);
  timer_.async_wait([weak = weak_from_this(), gen](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || gen != self->timer_gen_) return;
    self->timed_out_ = true;
    beast::error_code ignored;
    self->sock_.cancel(ignored);
  });
}

void Session::ReadRequest() {
  if (server_->stopping) return Close();
  const HttpServer::Options& o = server_->options;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(o.header_limit));
  parser_->body_limit(o.body_limit);
  idle_ = buf_.size() == 0;
  Arm(o.header_timeout);
  http::async_read_header(
      sock_, buf_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  Disarm();
  idle_ = false;
  // A refused peer learns so whatever its header promised, and its body is never read.
  if (refusal_ && (!ec || ec == http::error::body_limit)) return Finish(std::move(*refusal_));
  if (ec) return Fail(ec);
  // A client that asks before sending its body (curl does for larger ones) is told to go on.
  if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return asio::async_write(sock_, asio::buffer(kContinue),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->Close();
                               self->ReadBody();
                             });
  }
  ReadBody();
}

void Session::ReadBody() {
  Arm(server_->options.body_timeout);
  http::async_read(sock_, buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Session::OnBody(beast::error_code ec) {
  Disarm();
  if (ec) return Fail(ec);
  auto msg = parser_->release();
  HttpRequest req;
  req.method = std::string(msg.method_string());
  SplitTarget(msg.target(), req);
  req.content_type = std::string(msg[http::field::content_type]);
  req.body = std::move(msg.body());
  auto ex = std::make_shared<ExchangeImpl>(shared_from_this(), std::move(req), conn_ctx_,
                                           msg.keep_alive());
  Watch(ex);
  try {
    server_->handler(ex);
  } catch (const std::exception& e) {
    ex->Breakdown(e.what());
  } catch (...) {
    ex->Breakdown("unknown exception");
  }
}

void Session::Fail(const beast::error_code& ec) {
  if (timed_out_) {
    // A connection kept open between requests may go quiet; one that began a request may not.
    if (parser_->got_some() || buf_.size() > 0) return Finish(Plain(408, "request timed out"));
    return Close();
  }
  if (ec == http::error::header_limit) return Finish(Plain(431, "request header too large"));
  if (ec == http::error::body_limit) return Finish(Plain(413, "request body too large"));
  if (IsProtocolError(ec)) return Finish(Plain(400, "bad request"));
  Close();  // the client went away, or the server is closing
}

// While a request is being handled, notices the client closing its end without taking any
// bytes of a pipelined next request.
void Session::Watch(std::shared_ptr<ExchangeImpl> ex) {
  uint64_t gen = watch_gen_;
  sock_.async_wait(Socket::wait_read, [self = shared_from_this(), weak = std::weak_ptr(ex),
                                       gen](beast::error_code ec) {
    if (ec || gen != self->watch_gen_) return;
    char byte;
    ssize_t n = ::recv(self->sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    auto ex = weak.lock();
    if (!ex) return;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ex->ClientGone();
    } else if (n < 0) {
      self->Watch(ex);
    }
    // n > 0: the client already sent its next request; it is read after this answer.
  });
}

void Session::Write(HttpResponse r, bool keep_alive) {
  auto res = std::make_shared<http::response<SharedBody>>(static_cast<http::status>(r.status), 11);
  if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
  res->body() = r.shared_body ? std::move(r.shared_body)
                              : std::make_shared<const std::string>(std::move(r.body));
  res->keep_alive(keep_alive && !server_->stopping);
  res->prepare_payload();
  // The body goes out as the socket takes it; the loop serves others in between.
  http::async_write(sock_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    if (ec || !res->keep_alive()) return self->Close();
    self->ReadRequest();
  });
}

void HttpServer::Impl::Accept() {
  acceptor->async_accept([this](beast::error_code ec, Socket sock) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) return RetryAccept();
    accept_wait = std::chrono::milliseconds(0);
    Admit(std::move(sock));
    Accept();
  });
}

// Accepting fails when descriptors or memory run out; the connection stays queued, so trying
// again at once would spin. Each failure in a row waits longer, up to a second.
void HttpServer::Impl::RetryAccept() {
  accept_wait = std::clamp(accept_wait * 2, kFirstAcceptRetry, kLastAcceptRetry);
  accept_retry.expires_after(accept_wait);
  accept_retry.async_wait([this](beast::error_code ec) {
    if (!ec && !stopping) Accept();
  });
}

void HttpServer::Impl::Admit(Socket sock) {
  Admission admission = options.admit ? options.admit(ctx, sock.native_handle()) : Admission(ctx);
  if (admission.counted_as) {
    if (int refused = Reserve(*admission.counted_as); refused != 0) {
      return TurnAway(sock, refused);
    }
  }
  auto session = std::make_shared<Session>(this, std::move(sock), std::move(admission));
  sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
  sessions.push_back(session);
  session->ReadRequest();
}

int HttpServer::Impl::Reserve(uint64_t peer) {
  std::lock_guard lock(bounds_mu);
  if (bounded >= options.max_connections) return 503;
  auto it = per_peer.find(peer);
  size_t held = it == per_peer.end() ? 0 : it->second;
  if (held >= options.max_per_peer) return 429;
  ++per_peer[peer];
  ++bounded;
  return 0;
}

void HttpServer::Impl::Release(uint64_t peer) {
  std::lock_guard lock(bounds_mu);
  --bounded;
  if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
}

void HttpServer::Impl::ReapLocked() {
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::BeginShutdown() {
  stopping = true;
  beast::error_code ec;
  acceptor->close(ec);
  accept_retry.cancel();
  for (auto& weak : sessions) {
    if (auto s = weak.lock(); s && s->idle()) s->Close();
  }
}

HttpServer::HttpServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  std::list<Impl::Worker> threads;
  {
    std::lock_guard lock(impl_->threads_mu);
    threads.swap(impl_->threads);
  }
  for (auto& w : threads) w.thread.join();
  // Run what is left (answers of finished blocking work, aborted reads) with every socket
  // closed, so no session outlives the io context.
  impl_->io.restart();
  for (auto& weak : impl_->sessions) {
    if (auto s = weak.lock()) s->Close();
  }
  impl_->io.poll();
  // Whatever the handler still holds (exchanges waiting for it) goes while the io context is
  // there.
  impl_->handler = nullptr;
}

base::Error HttpServer::Serve(const base::Context& ctx, Listener listener) {
  Impl& s = *impl_;
  s.ctx = ctx;
  beast::error_code ec;
  s.acceptor.emplace(s.io);
  s.acceptor->assign(asio::local::stream_protocol(), listener.fd(), ec);
  if (ec) return base::Errorf("serve: {}", ec.message());
  listener.release();
  s.Accept();

  std::thread io_thread([&s] { s.io.run(); });
  ctx.DoneSignal().Wait();
  asio::post(s.io, [&s] { s.BeginShutdown(); });
  auto deadline = std::chrono::steady_clock::now() + s.options.shutdown_grace;
  while (s.active > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.io.stop();
  io_thread.join();
  return {};
}

}  // namespace ombrix::ipc
