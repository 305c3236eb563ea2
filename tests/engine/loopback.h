// Small loopback peers for the engine tests: an echo server, an HTTP server with a fixed
// answer (or none), and a SOCKS5 client handshake.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::engine::testing_peers {

inline int ListenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= size_t(got);
  }
  return true;
}

inline bool WriteAll(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

// Accepts connections on 127.0.0.1 and hands each to `serve` on a thread of its own; the
// connection is closed when `serve` returns. Stops when destroyed.
class Server {
 public:
  template <class F>
  explicit Server(F serve) {
    fd_ = ListenLoopback(port_);
    thread_ = std::thread([this, serve] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (stopping_) {
          close(c);
          return;
        }
        conns_.emplace_back([c, serve] {
          serve(c);
          close(c);
        });
      }
    });
  }
  ~Server() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Echoes everything back until the peer closes.
inline void echo(int c) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) return;
    if (!WriteAll(c, std::string(buf, size_t(n)))) return;
  }
}

// Reads one request head and answers with `status` and no body.
inline auto answer(int status) {
  return [status](int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1) head += ch;
    WriteAll(c, "HTTP/1.1 " + std::to_string(status) +
                    " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

// Takes the request and never answers, until the peer gives up.
inline void silent(int c) {
  char buf[512];
  while (read(c, buf, sizeof buf) > 0) {
  }
}

// A SOCKS5 CONNECT to 127.0.0.1:`target` through the proxy at `proxy`; -1 on failure.
inline int SocksConnect(uint16_t proxy, uint16_t target) {
  int fd = ConnectLoopback(proxy);
  if (fd < 0) return -1;
  char reply[10];
  std::string req = {5, 1, 0};
  std::string connect = {5, 1, 0, 1, 127, 0, 0, 1, char(target >> 8), char(target & 0xff)};
  if (!WriteAll(fd, req) || !ReadFull(fd, reply, 2) || reply[1] != 0 || !WriteAll(fd, connect) ||
      !ReadFull(fd, reply, 10) || reply[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace ombrix::engine::testing_peers
