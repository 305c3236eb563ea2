// A small HTTP/1.1 server on 127.0.0.1 for client tests: fixed answers per method and
// target, handlers per method and path for servers that look at the request, a count of the
// requests each target received, and answers that stall until the client gives up. With TLS
// it serves a fresh self-signed certificate for 127.0.0.1.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::testing {

struct Answer {
  Answer(int status = 200, std::string body = {}, std::string location = {}, bool stall = false)
      : status(status), body(std::move(body)), location(std::move(location)), stall(stall) {}

  int status;
  std::string body;
  std::string location;  // sent as the Location header when not empty
  bool stall;            // hold the request until the server stops
  // When set, the full length is announced but the connection closes after this many
  // body bytes (a download cut off half-way).
  std::optional<size_t> cut_after;
  std::vector<std::pair<std::string, std::string>> headers;  // further answer headers
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;                           // without the "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
};

using Handler = std::function<Answer(const Request&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1:`port`; 0 picks a free port (a fixed one only inside a network
  // namespace of the test's own).
  explicit HttpServer(bool tls = false, unsigned short port = 0);
  ~HttpServer();

  // "http://127.0.0.1:PORT" + path, or "https://..." with TLS.
  std::string Url(const std::string& path) const;
  // The server's certificate (PEM) with TLS.
  const std::string& CertificatePem() const { return cert_pem_; }
  // Sets the answer to `method` on `target` (path and query, matched exactly); anything
  // without an answer or a handler gets 404.
  void Set(const std::string& method, const std::string& target, Answer answer);
  // Sets the handler of `method` on `path`, whatever the query; a Set answer goes first.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Sets the handler of every request that has no answer or handler of its own.
  void Fallback(Handler handler);
  // How many requests `method` on `target` received (a handler's path counts every query).
  int Hits(const std::string& method, const std::string& target) const;

 private:
  void AcceptLoop();
  void Serve(boost::asio::ip::tcp::socket socket);
  template <class Stream>
  void ServeRequests(Stream& stream);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::string cert_pem_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::set<int> open_;  // connections being served, shut down when the server stops
  std::map<std::string, int> hits_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_thread_;
};

}  // namespace ombrix::testing
