/*
 * Serves scripted answers on a loopback port, with one thread accepting connections and one more
 * for each connection. Tests store answers under "METHOD path" and read hit counts under the same
 * key; both maps are shared with the session threads and guarded by mu_.
 */
#include "http_server.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ombrix::routing::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Port 0 lets the system choose a free port, which is read back for Url.
HttpServer::HttpServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  stopped_.notify_all();
  // Wake the blocking accept with one last connection of our own.
  boost::system::error_code ec;
  tcp::socket wake(io_);
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  // The acceptor is joined first because it adds to sessions_; after that the list can be walked
  // without the lock.
  acceptor_thread_.join();
  for (auto& t : sessions_) t.join();
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::Set(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[method + " " + path] = std::move(answer);
}

int HttpServer::Hits(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(method + " " + path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec || stopping_) break;
    std::lock_guard lock(mu_);
    sessions_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
  }
}

void HttpServer::Serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;

    std::string key = std::string(req.method_string()) + " " + std::string(req.target());
    // Used when no answer is set for the key. The request is still counted below, so Hits also
    // sees unexpected paths.
    Answer answer{404, "not found", "", false};
    {
      std::unique_lock lock(mu_);
      ++hits_[key];
      if (auto it = answers_.find(key); it != answers_.end()) answer = it->second;
      if (answer.stall) {
        // Waiting releases mu_, so other requests are served while this one hangs until shutdown.
        stopped_.wait(lock, [this] { return stopping_.load(); });
        return;
      }
    }

    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.keep_alive(req.keep_alive());
    if (!answer.location.empty()) res.set(http::field::location, answer.location);
    if (req.method() == http::verb::head) {
      // A HEAD reply states the body's length but must not carry the body.
      res.content_length(answer.body.size());
    } else {
      res.body() = std::move(answer.body);
      res.prepare_payload();
    }
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace ombrix::routing::testing
