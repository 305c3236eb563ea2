#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace ombrix::core::testing {

namespace {

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool ReadExact(int fd, char* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::recv(fd, buf + off, n - off, 0);
    if (r <= 0) return false;
    off += size_t(r);
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Reads a head up to the blank line; what follows stays in `rest`.
bool ReadHead(int fd, std::string& head, std::string& rest) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, size_t(n));
  }
  size_t end = data.find("\r\n\r\n") + 4;
  head = data.substr(0, end);
  rest = data.substr(end);
  return true;
}

Reply Exchange(int fd, const std::string& request) {
  Reply r;
  if (!WriteAll(fd, request)) {
    r.error = "write failed";
    ::close(fd);
    return r;
  }
  r.sent = int64_t(request.size());
  std::string all = ReadAll(fd);
  ::close(fd);
  r.received = int64_t(all.size());
  size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) {
    r.error = "no response";
    return r;
  }
  r.ok = true;
  r.status = std::atoi(all.c_str() + 9);
  r.body = all.substr(end + 4);
  return r;
}

std::string Request(const std::string& target, const std::string& host, uint16_t port) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

// The SOCKS5 greeting and CONNECT; the reply code, or -1.
int SocksOpen(int fd, const std::string& host, uint16_t port, const std::string& user,
              const std::string& pass) {
  std::string greeting =
      user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x01\x02", 3);
  if (!WriteAll(fd, greeting)) return -1;
  char choice[2];
  if (!ReadExact(fd, choice, 2)) return -1;
  if (choice[1] == 2) {
    std::string auth = std::string(1, 1) + char(user.size()) + user + char(pass.size()) + pass;
    char st[2];
    if (!WriteAll(fd, auth) || !ReadExact(fd, st, 2) || st[1] != 0) return -1;
  } else if (choice[1] != 0) {
    return -1;
  }
  std::string req = std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host +
                    char(port >> 8) + char(port & 0xff);
  char head[10];
  if (!WriteAll(fd, req) || !ReadExact(fd, head, 2)) return -1;
  if (head[1] != 0) return uint8_t(head[1]);
  if (!ReadExact(fd, head + 2, 8)) return -1;  // an IPv4 bound address
  return 0;
}

}  // namespace

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

namespace {

// Whether a socket of `type` can bind 127.0.0.1:`port` now.
bool CanBind(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the system hands out for outgoing connections and for bind(0).
uint16_t EphemeralLow() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return uint16_t(std::clamp(low, 2048u, 65535u));
}

}  // namespace

// Picked at random below the ephemeral range: a port the kernel gave out for bind(0) could be
// taken, before the caller's server binds it, as the source port of any outgoing connection.
uint16_t FreePort() {
  static const uint16_t ceiling = EphemeralLow();
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<unsigned> range(1024, ceiling - 1u);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t port;
    {
      std::lock_guard lock(mu);
      port = uint16_t(range(pick));
    }
    if (CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port)) return port;
  }
  uint16_t port = 0;
  ::close(BindLoopback(SOCK_STREAM, port));
  return port;
}

int BindLoopback(int type, uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data.remove_prefix(size_t(w));
  }
  return true;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

UdpEcho::UdpEcho() {
  fd_ = BindLoopback(SOCK_DGRAM, port_);
  Start();
}

UdpEcho::UdpEcho(const std::string& address, uint16_t port) : port_(port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    fd_ = fd;
    Start();
  } else {
    ::close(fd);
  }
}

void UdpEcho::Start() {
  thread_ = std::thread([this] {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      char text[INET6_ADDRSTRLEN] = "?";
      const void* addr =
          from.ss_family == AF_INET6
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)
              : &reinterpret_cast<sockaddr_in*>(&from)->sin_addr;
      ::inet_ntop(from.ss_family, addr, text, sizeof text);
      {
        std::lock_guard lock(mu_);
        senders_.emplace_back(text);
      }
      ::sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
}

std::vector<std::string> UdpEcho::Senders() {
  std::lock_guard lock(mu_);
  return senders_;
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitListening(uint16_t port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    ::usleep(20000);
  }
  return false;
}

int ListenLoopback(int backlog, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

OriginServer::OriginServer() {
  listen_fd_ = ListenLoopback(128, port_);
  thread_ = std::thread([this] { Loop(); });
}

OriginServer::~OriginServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void OriginServer::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([this, fd] { Serve(fd); }).detach();
  }
}

void OriginServer::Serve(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head, rest;
  if (!ReadHead(fd, head, rest)) {
    ::close(fd);
    return;
  }
  ++requests_;
  std::string path = head.substr(4, head.find(' ', 4) - 4);
  std::string response;
  if (path == "/generate_204") {
    response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  } else if (path.rfind("/bytes/", 0) == 0) {
    size_t n = std::strtoull(path.c_str() + 7, nullptr, 10);
    response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
               "\r\nConnection: close\r\n\r\n" + std::string(n, 'x');
  } else {
    size_t h = head.find("\r\nHost: ");
    std::string host =
        h == std::string::npos ? "" : head.substr(h + 8, head.find("\r\n", h + 2) - h - 8);
    response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(host.size()) +
               "\r\nConnection: close\r\n\r\n" + host;
  }
  WriteAll(fd, response);
  ::shutdown(fd, SHUT_WR);
  char drain[256];
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
  ::close(fd);
}

Peer::Peer(std::vector<std::string> argv, bool quiet) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

void Reap(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(20000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  Reap(pid_);
  pid_ = -1;
}

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/bin/", "/sbin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("core-test-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Reply SocksGet(uint16_t proxy, const std::string& host, uint16_t port, const std::string& path,
               const std::string& user, const std::string& pass) {
  Reply r;
  int fd = ConnectLoopback(proxy);
  if (fd < 0) {
    r.error = "proxy unreachable";
    return r;
  }
  int code = SocksOpen(fd, host, port, user, pass);
  if (code != 0) {
    ::close(fd);
    r.error = "socks reply " + std::to_string(code);
    return r;
  }
  return Exchange(fd, Request(path, host, port));
}

Reply HttpProxyGet(uint16_t proxy, const std::string& host, uint16_t port, const std::string& path,
                   bool tunnel) {
  Reply r;
  int fd = ConnectLoopback(proxy);
  if (fd < 0) {
    r.error = "proxy unreachable";
    return r;
  }
  std::string authority = host + ":" + std::to_string(port);
  if (!tunnel) return Exchange(fd, Request("http://" + authority + path, host, port));
  std::string head, rest;
  if (!WriteAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n") ||
      !ReadHead(fd, head, rest)) {
    ::close(fd);
    r.error = "no CONNECT answer";
    return r;
  }
  int status = std::atoi(head.c_str() + 9);
  if (status != 200) {
    ::close(fd);
    r.ok = true;
    r.status = status;
    return r;
  }
  return Exchange(fd, Request(path, host, port));
}

Reply GetOver(int fd, const std::string& host, uint16_t port, const std::string& path) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return Exchange(fd, Request(path, host, port));
}

int SocksDial(uint16_t proxy, const std::string& host, uint16_t port) {
  int fd = ConnectLoopback(proxy);
  if (fd < 0) return -1;
  if (SocksOpen(fd, host, port, "", "") != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int SocksConnectCode(uint16_t proxy, const std::string& host, uint16_t port) {
  int fd = ConnectLoopback(proxy);
  if (fd < 0) return -1;
  int code = SocksOpen(fd, host, port, "", "");
  ::close(fd);
  return code;
}

std::string EchoThrough(int fd, const std::string& body, bool end_sending) {
  using Clock = std::chrono::steady_clock;
  // Both directions wake up this often to see whether the exchange has stalled; the socket's
  // own time-outs come back afterwards.
  timeval tick{0, 200 * 1000}, read_limit{}, write_limit{};
  socklen_t size = sizeof read_limit;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, &size);
  size = sizeof write_limit;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, &size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (size_t off = 0; off < body.size() && !stop;) {
      ssize_t n =
          ::send(fd, body.data() + off, std::min<size_t>(body.size() - off, 1 << 16), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      off += size_t(n);
      sent = off;
    }
    if (end_sending && !stop) ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  std::vector<char> buf(1 << 16);
  size_t last_sent = 0, last_got = 0;
  auto last_progress = Clock::now();
  while (got.size() < body.size()) {
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), body.size() - got.size()), 0);
    if (n > 0) got.append(buf.data(), size_t(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (sent != last_sent || got.size() != last_got) {
      last_sent = sent;
      last_got = got.size();
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > kEchoStall) {
      ADD_FAILURE() << "the echo stalled: nothing moved for "
                    << std::chrono::duration_cast<std::chrono::seconds>(kEchoStall).count()
                    << " s with " << sent << " of " << body.size() << " bytes sent and "
                    << got.size() << " received";
      break;
    }
  }
  stop = true;
  writer.join();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
  return got;
}

ThreadPerConnection::ThreadPerConnection(int listen_fd, std::function<void(int)> serve)
    : listen_fd_(listen_fd), serve_(std::move(serve)) {
  thread_ = std::thread([this] { Loop(); });
}

ThreadPerConnection::~ThreadPerConnection() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (auto& t : serving_) t.join();
}

void ThreadPerConnection::Loop() {
  while (!stop_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stop_) return;
      // Out of descriptors for a moment, or a client gone before it was taken: go on.
      if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    std::lock_guard lock(mu_);
    serving_.emplace_back([this, fd] { serve_(fd); });
  }
}

TcpEcho::TcpEcho() {
  fd_ = BindLoopback(SOCK_STREAM, port_);
  ::listen(fd_, 16);
  thread_ = std::thread([this] { Loop(); });
}

TcpEcho::~TcpEcho() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  {
    std::unique_lock lock(mu_);
    if (!closed_.wait_for(lock, kLeftOpen, [&] { return open_ == 0; })) {
      ADD_FAILURE() << open_ << " connection(s) to the echo server still open "
                    << kLeftOpen.count() << " s after the test";
      for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    }
  }
  for (auto& t : serving_) t.join();
  for (int c : connections_) ::close(c);
  ::close(fd_);
}

int TcpEcho::open() {
  std::lock_guard lock(mu_);
  return open_;
}

void TcpEcho::Loop() {
  while (!stop_) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::lock_guard lock(mu_);
    connections_.push_back(c);
    ++open_;
    serving_.emplace_back([this, c] {
      std::vector<char> buf(256 * 1024);
      for (;;) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(c, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
      // The descriptor stays open until the destructor, so it cannot be reused meanwhile.
      ::shutdown(c, SHUT_WR);
      std::lock_guard lock(mu_);
      --open_;
      closed_.notify_all();
    });
  }
}

}  // namespace ombrix::core::testing
