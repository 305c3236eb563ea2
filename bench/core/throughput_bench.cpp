// Bulk download through the local inbound and freedom against the same download made
// directly, side by side in every iteration; the ratio is what counts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/core.h"

namespace ombrix::core::bench {
namespace {

constexpr size_t kTransfer = 256u << 20;

int Listen(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends kTransfer bytes to every client, then closes.
class Source {
 public:
  Source() : fd_(Listen(port_)), thread_([this] { Loop(); }) {}
  ~Source() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Loop() {
    std::vector<char> buf(1 << 20, 'x');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      for (size_t sent = 0; sent < kTransfer;) {
        ssize_t n = ::send(c, buf.data(), std::min(buf.size(), kTransfer - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      ::close(c);
    }
  }
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads to the end; the seconds it took from connect to the last byte.
double Drain(int fd) {
  std::vector<char> buf(1 << 20);
  auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += size_t(n);
  }
  ::close(fd);
  if (total != kTransfer) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int SocksConnect(uint16_t proxy, uint16_t port) {
  int fd = Connect(proxy);
  unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  unsigned char reply[12];
  if (fd < 0 || ::send(fd, req, sizeof req, 0) != ssize_t(sizeof req) ||
      ::recv(fd, reply, 2, MSG_WAITALL) != 2 || ::recv(fd, reply, 10, MSG_WAITALL) != 10 ||
      reply[1] != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void BM_BulkThroughputRatio(benchmark::State& state) {
  auto in = Instance::Start(R"({"inbounds":[{"tag":"local","protocol":"mixed","port":0}],
      "outbounds":[{"tag":"direct","protocol":"freedom"}],"stats":{},
      "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})");
  if (!in.ok()) {
    state.SkipWithError(in.error().text().c_str());
    return;
  }
  uint16_t proxy = *(*in)->InboundPort("local");
  Source source;
  double direct = 0, proxied = 0;
  for (auto _ : state) {
    double d = Drain(Connect(source.port()));
    double p = Drain(SocksConnect(proxy, source.port()));
    if (d < 0 || p < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    direct += d;
    proxied += p;
  }
  double n = double(state.iterations()) * double(kTransfer) / 1e9;
  state.counters["direct_GBps"] = n / direct;
  state.counters["proxied_GBps"] = n / proxied;
  state.counters["ratio"] = direct / proxied;
  (void)(*in)->Close();
}
BENCHMARK(BM_BulkThroughputRatio)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix::core::bench
