/*
 * Serves HTTP/1.1, plain or with TLS, using blocking calls: one thread accepts and each connection
 * gets a thread of its own. ServeRequests reads requests in a loop, picks an answer under mu_ and
 * writes it after releasing the lock. mu_ also guards the open descriptors and the stop signal,
 * through which the destructor gets every blocked thread to finish before it joins them.
 */
#include "http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <stdexcept>

namespace ombrix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The memory belongs to the BIO, so it is copied into the string before the BIO is freed. The void
// pointers let one function serve both certificates and keys.
std::string ToPem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

// A self-signed P-256 certificate for the address 127.0.0.1, valid for a day: {cert, key}.
std::pair<std::string, std::string> SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour in the past tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Clients that connect to an IP address look for it among the alternative names, so the common
  // name alone would not do. Subject and issuer in the context are both x because it signs itself.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // The signature covers all the fields, so nothing may be changed after this.
  if (X509_sign(x, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  std::string cert =
      ToPem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  std::string pkey = ToPem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key);
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, pkey};
}

}  // namespace

HttpServer::HttpServer(bool tls, unsigned short port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
  // With port 0 the system chose one at bind time; Url() needs the real number.
  port_ = acceptor_.local_endpoint().port();
  if (tls) {
    auto [cert, key] = SelfSigned();
    cert_pem_ = cert;
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(cert));
    tls_->use_private_key(asio::buffer(key), asio::ssl::context::pem);
  }
  // Started last, since the session threads read tls_ without a lock.
  acceptor_thread_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    // Setting the flag under mu_ leaves no gap: a new connection is either already in open_ and
    // shut down here, or AcceptLoop sees the flag and drops it. A stalled request cannot miss the
    // wake-up either.
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Connections idle between requests would keep their threads reading forever.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // Wake the blocking accept with one last connection of our own.
  boost::system::error_code ec;
  tcp::socket wake(io_);
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  // The accept thread must end first, as it still appends to sessions_ until then.
  acceptor_thread_.join();
  for (auto& t : sessions_) t.join();
}

std::string HttpServer::Url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

void HttpServer::Set(const std::string& method, const std::string& target, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[method + " " + target] = std::move(answer);
}

void HttpServer::Fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

void HttpServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[method + " " + path] = std::move(handler);
}

std::string Request::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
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
    // Held until the thread is stored, so a session that ends at once cannot erase its descriptor
    // before it was inserted.
    std::lock_guard lock(mu_);
    if (ec || stopping_) break;
    open_.insert(socket.native_handle());
    sessions_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
  }
}

void HttpServer::Serve(tcp::socket socket) {
  // Read before the move below, after which this socket no longer has the descriptor.
  int fd = socket.native_handle();
  if (!tls_) {
    ServeRequests(socket);
  } else {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ServeRequests(stream);
    // The stream closes the socket as it goes; forget it first, so no shutdown hits a
    // descriptor number that is reused meanwhile.
    std::lock_guard lock(mu_);
    open_.erase(fd);
    return;
  }
  std::lock_guard lock(mu_);
  open_.erase(fd);
}

template <class Stream>
void HttpServer::ServeRequests(Stream& socket) {
  // Outlives the single request because a read may already take in bytes of the next one on the
  // same connection.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;

    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    // /a?b=1 splits into path /a and query b=1; without a question mark the whole target is the
    // path.
    size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When a header is repeated, the last value wins.
      request.headers[name] = std::string(field.value());
    }
    request.body = req.body();

    std::string key = request.method + " " + request.target;
    std::string path_key = request.method + " " + request.path;
    Answer answer{404, "not found", "", false};
    Handler handler;
    {
      std::lock_guard lock(mu_);
      ++hits_[key];
      // GET /a?x=1 counts under its full target and under GET /a; without a query both keys are
      // equal and it counts once.
      if (path_key != key) ++hits_[path_key];
      if (auto it = answers_.find(key); it != answers_.end()) {
        answer = it->second;
      } else if (auto h = handlers_.find(path_key); h != handlers_.end()) {
        handler = h->second;
      } else if (fallback_) {
        handler = fallback_;
      }
    }
    // Runs on a copy and without mu_, so a handler may call Set or Hits itself, and a slow one
    // does not hold up other connections. Handlers can therefore run at the same time and must
    // guard their own state.
    if (handler) answer = handler(request);
    if (answer.stall) {
      std::unique_lock lock(mu_);
      stopped_.wait(lock, [this] { return stopping_.load(); });
      return;
    }

    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.keep_alive(req.keep_alive());
    if (!answer.location.empty()) res.set(http::field::location, answer.location);
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    if (answer.cut_after && *answer.cut_after < answer.body.size()) {
      // With a body of 100 bytes and cut_after 40, the header announces 100 and only 40 follow. A
      // cut at or beyond the body's size takes the normal path instead.
      res.content_length(answer.body.size());
      http::response_serializer<http::string_body> head(res);
      http::write_header(socket, head, ec);
      if (!ec) asio::write(socket, asio::buffer(answer.body.data(), *answer.cut_after), ec);
      return;  // the rest never comes; the connection closes
    }
    if (req.method() == http::verb::head) {
      // HEAD reports the length that GET would have, but sends no body.
      res.content_length(answer.body.size());
    } else {
      res.body() = std::move(answer.body);
      res.prepare_payload();
    }
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace ombrix::testing
