// Test fixtures that live outside the engine: a small HTTP origin server, child processes
// for independent proxy servers from the system, and blocking proxy clients.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ombrix::core::testing {

// A port on 127.0.0.1 that was free a moment ago, for TCP and UDP, outside the range the
// system gives out by itself.
uint16_t FreePort();
// A socket connected to 127.0.0.1:port (reads time out after 10 s), or -1.
int ConnectLoopback(uint16_t port);
// A socket of `type` bound to a free port of 127.0.0.1, that port in `port`.
int BindLoopback(int type, uint16_t& port);
// `n` pseudo-random bytes, the same for the same seed.
std::string Pattern(size_t n, uint32_t seed);
// All of `data` on the socket; false when the other side is gone.
bool SendAll(int fd, std::string_view data);
// Waits until something accepts on 127.0.0.1:port.
bool WaitListening(uint16_t port, int timeout_ms = 5000);
// Checks `done` every 10 ms until it holds (true) or `limit` has passed (false).
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(5));
// A socket listening on a free port of 127.0.0.1, that port in `port`; -1 on failure.
int ListenLoopback(int backlog, uint16_t& port);
// Waits up to 2 s for the child `pid` to end, then kills it (SIGKILL) and reaps it.
void Reap(pid_t pid);

// Answers GET /generate_204 with 204, GET /bytes/N with N bytes of 'x', anything else with
// 200 and the request's Host header as body. One connection per request.
class OriginServer {
 public:
  OriginServer();
  ~OriginServer();
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void Loop();
  void Serve(int fd);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Accepts on `listen_fd` (taken over) and serves each connection on a thread of its own until
// destroyed, which closes the listening socket and waits for every connection's thread.
class ThreadPerConnection {
 public:
  ThreadPerConnection(int listen_fd, std::function<void(int fd)> serve);
  ~ThreadPerConnection();
  ThreadPerConnection(const ThreadPerConnection&) = delete;
  ThreadPerConnection& operator=(const ThreadPerConnection&) = delete;

 private:
  void Loop();
  int listen_fd_;
  std::function<void(int)> serve_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> serving_;
};

// Echoes every TCP connection on 127.0.0.1 back and closes its side when the client closes
// its own. A connection that its client still holds open a while after the test fails the
// test, and is cut so the test ends.
class TcpEcho {
 public:
  static constexpr std::chrono::seconds kLeftOpen{20};

  TcpEcho();
  ~TcpEcho();
  uint16_t port() const { return port_; }
  // Connections whose client has not closed its side yet.
  int open();

 private:
  void Loop();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> serving_;
  std::mutex mu_;
  std::condition_variable closed_;
  int open_ = 0;                  // connections whose client has not closed its side
  std::vector<int> connections_;  // every accepted one, closed by the destructor
};

// Echoes each datagram on 127.0.0.1 (or on `address`:`port`, in the network namespace of the
// calling thread) back to its sender, and writes down the senders' addresses.
class UdpEcho {
 public:
  UdpEcho();
  UdpEcho(const std::string& address, uint16_t port);
  ~UdpEcho();
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The address of each datagram's sender, in order.
  std::vector<std::string> Senders();

 private:
  void Start();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> senders_;
};

// A program started for the test and killed (SIGTERM, then SIGKILL) when it goes. A quiet
// one writes its output to /dev/null.
class Peer {
 public:
  Peer() = default;
  explicit Peer(std::vector<std::string> argv, bool quiet = false);
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void Stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The path of a program, or empty when it is not installed.
std::string FindProgram(const std::string& name);

// A fresh temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An HTTP exchange over an established proxy path.
struct Reply {
  bool ok = false;       // a response arrived
  int status = 0;        // its status code
  std::string body;      // everything after the head
  std::string error;     // why there is no response
  int64_t sent = 0;      // bytes of the request
  int64_t received = 0;  // bytes of the whole response
};

// GET http://host:port/path through a SOCKS5 proxy on 127.0.0.1:proxy (domain address type).
Reply SocksGet(uint16_t proxy, const std::string& host, uint16_t port, const std::string& path,
               const std::string& user = "", const std::string& pass = "");
// The same through an HTTP proxy: plain forwarding, or a CONNECT tunnel when `tunnel`.
Reply HttpProxyGet(uint16_t proxy, const std::string& host, uint16_t port, const std::string& path,
                   bool tunnel);
// A GET sent over an already connected socket (closed afterwards).
Reply GetOver(int fd, const std::string& host, uint16_t port, const std::string& path);
// A socket connected through the SOCKS5 proxy to host:port, or -1.
int SocksDial(uint16_t proxy, const std::string& host, uint16_t port);
// The SOCKS5 reply code the proxy gives to a CONNECT for host:port (-1 when none came).
int SocksConnectCode(uint16_t proxy, const std::string& host, uint16_t port);

// Sends `body` on `fd` from a second thread while reading the echo back; the result is what
// came back, up to the body's size. The sending side stays open unless `end_sending`: servers
// such as ss-server end both directions when the client ends its own. When nothing moves either
// way for kEchoStall, the exchange stops and the test fails saying how far each direction got.
inline constexpr std::chrono::seconds kEchoStall{5};
std::string EchoThrough(int fd, const std::string& body, bool end_sending = false);

}  // namespace ombrix::core::testing
