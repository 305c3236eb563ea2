#include "auth/callback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ombrix::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kHeaderTimeout{10};
constexpr size_t kBodyLimit = 64 << 10;

class Session;

}  // namespace

struct CallbackServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer close_timer{io};
  asio::thread_pool pool{2};
  Handler handler;
  base::Context ctx;
  base::CancelScope cancel;
  int port = 0;
  // Touched only on the io thread.
  std::vector<std::weak_ptr<Session>> sessions;
  bool closed = false;
  std::thread thread;
  std::once_flag stopped;

  void Accept();
  void Close();
};

namespace {

Page PlainPage(int status, std::string text) { return Page{status, std::move(text)}; }

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(CallbackServer::Impl* server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), read_timer_(socket_.get_executor()) {}

  // A request that has not fully arrived within kHeaderTimeout closes the connection.
  void Read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    read_timer_.expires_after(kHeaderTimeout);
    read_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      // A wait that ended as the request arrived finds the deadline moved on.
      auto self = weak.lock();
      if (!ec && self && self->read_timer_.expiry() <= asio::steady_timer::clock_type::now()) {
        self->Close();
      }
    });
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void Close() {
    StopTimer();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void StopTimer() { read_timer_.expires_at(asio::steady_timer::time_point::max()); }

  void OnRead(beast::error_code ec) {
    StopTimer();
    if (ec) return Close();
    auto req = parser_->release();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    std::string target(req.target());
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);

    if (path != "/callback") {
      return Write(PlainPage(404, "404 page not found\n"), "text/plain; charset=utf-8");
    }
    if (req.method() != bhttp::verb::get) {
      return Write(PlainPage(405, "Method Not Allowed\n"), "text/plain; charset=utf-8", "GET");
    }
    asio::post(server_->pool, [self = shared_from_this(), query = std::move(query)] {
      Page page = self->server_->handler(self->server_->ctx, query);
      asio::post(self->server_->io, [self, page = std::move(page)]() mutable {
        self->Write(std::move(page), "text/html; charset=utf-8");
      });
    });
  }

  void Write(Page page, const char* content_type, const char* allow = nullptr) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(page.status), version_);
    res->set(bhttp::field::content_type, content_type);
    res->set("X-Content-Type-Options", "nosniff");
    res->set(bhttp::field::cache_control, "no-store");
    if (allow != nullptr) res->set(bhttp::field::allow, allow);
    res->keep_alive(keep_alive_ && !server_->closed);
    res->body() = std::move(page.html);
    res->prepare_payload();
    bhttp::async_write(socket_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, size_t) {
                         if (ec || !res->keep_alive()) return self->Close();
                         self->Read();
                       });
  }

  CallbackServer::Impl* server_;
  tcp::socket socket_;
  asio::steady_timer read_timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

}  // namespace

void CallbackServer::Impl::Accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (ec || closed) return;
    auto session = std::make_shared<Session>(this, std::move(socket));
    std::erase_if(sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    sessions.push_back(session);
    session->Read();
    Accept();
  });
}

void CallbackServer::Impl::Close() {
  if (closed) return;
  closed = true;
  cancel();
  close_timer.cancel();
  beast::error_code ec;
  acceptor.close(ec);
  for (auto& weak : sessions) {
    if (auto session = weak.lock()) session->Close();
  }
  sessions.clear();
}

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen() {
  auto impl = std::make_unique<Impl>();
  std::tie(impl->ctx, impl->cancel) = base::Context::Background().WithCancel();
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp 127.0.0.1:0: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

CallbackServer::~CallbackServer() { Stop(); }

int CallbackServer::Port() const { return impl_->port; }

void CallbackServer::Serve(Handler handler) {
  impl_->handler = std::move(handler);
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void CallbackServer::CloseAfter(std::chrono::milliseconds delay) {
  asio::post(impl_->io, [impl = impl_.get(), delay] {
    if (impl->closed) return;
    impl->close_timer.expires_after(delay);
    impl->close_timer.async_wait([impl](beast::error_code ec) {
      if (!ec) impl->Close();
    });
  });
}

void CallbackServer::Stop() {
  std::call_once(impl_->stopped, [impl = impl_.get()] {
    asio::post(impl->io, [impl] { impl->Close(); });
    impl->cancel();  // running exchanges give up now rather than after the close
    if (impl->thread.joinable()) impl->thread.join();
    impl->pool.join();
    // Whatever the handlers posted after the io thread ended runs here against closed sockets.
    impl->io.restart();
    impl->io.run();
  });
}

}  // namespace ombrix::auth
