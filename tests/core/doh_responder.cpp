#include "doh_responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/dns_message.h"

namespace ombrix::core::testing {

sockaddr_in Ipv4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

DohResponder::DohResponder(const std::filesystem::path& dir, const std::string& address,
                           uint16_t port, const sockaddr_in& upstream)
    : upstream_(upstream) {
  std::string key = (dir / "doh.key").string();
  cert_ = (dir / "doh.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
      address + " -addext subjectAltName=IP:" + address + " -keyout " + key + " -out " + cert_ +
      " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return;
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Ipv4(address, port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

DohResponder::~DohResponder() {
  stop_ = true;
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : serving_) t.join();
    ::close(listen_fd_);
  }
  SSL_CTX_free(ctx_);
}

std::vector<std::string> DohResponder::Asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

void DohResponder::Loop() {
  while (!stop_) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int c = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (c < 0) return;
    ++connections_;
    char peer[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
    serving_.emplace_back([this, c, p = std::string(peer)] { Serve(c, p); });
  }
}

void DohResponder::Serve(int fd, std::string peer) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  std::string in;
  char buf[4096];
  // More bytes into `in`; false at the end of the connection.
  auto more = [&] {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) in.append(buf, size_t(n));
    return n > 0;
  };
  if (SSL_accept(ssl) == 1) {
    for (;;) {
      size_t head_end;
      bool open = true;
      while (open && (head_end = in.find("\r\n\r\n")) == std::string::npos) open = more();
      if (!open) break;
      std::string head = in.substr(0, head_end);
      size_t cl = head.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      while (open && in.size() < head_end + 4 + length) open = more();
      if (!open) break;
      std::string body = in.substr(head_end + 4, length);
      in.erase(0, head_end + 4 + length);
      ++requests_;
      bool dns = head.starts_with("POST /dns-query ") &&
                 head.find("Content-Type: application/dns-message") != std::string::npos;
      if (auto m = dns::Parse(body); dns && m && !m->questions.empty()) {
        std::lock_guard lock(mu_);
        asked_.push_back(peer + " " + m->questions[0].name);
      }
      std::string answer = dns ? Relay(body) : "";
      std::string reply = answer.empty()
                              ? std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                              : "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
                                "Content-Length: " +
                                    std::to_string(answer.size()) + "\r\n\r\n" + answer;
      SSL_write(ssl, reply.data(), int(reply.size()));
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

std::string DohResponder::Relay(const std::string& query) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_);
  ::send(fd, query.data(), query.size(), 0);
  pollfd p{fd, POLLIN, 0};
  std::string answer(65535, '\0');
  ssize_t n = ::poll(&p, 1, 3000) == 1 ? ::recv(fd, answer.data(), answer.size(), 0) : -1;
  ::close(fd);
  answer.resize(n > 0 ? size_t(n) : 0);
  return answer;
}

}  // namespace ombrix::core::testing
