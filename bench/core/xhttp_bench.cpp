// xhttp packet-up beside WebSocket, every way through one nginx ending TLS in front of one
// v2ray (run as the peer only): packet-up over HTTP/2 (the xhttp test server behind nginx
// turns it into VLESS for v2ray) and over HTTP/1.1 (ALPN "http/1.1"), each with the default
// POST size and interval and with eager ones (100 kB POSTs, no interval), and VLESS over
// WebSocket to v2ray's own WebSocket inbound. Each round runs every way in turn: an echo of
// N MiB each way at once (wall time and the CPU time of the thread that runs our side), then
// a few small round trips on fresh connections (dial to the first echoed byte). It prints
// min/median/max over the rounds and each round's ratio to WebSocket.
//   core_xhttp_bench [rounds] [MiB each way]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_full.h"
#include "certificates.h"
#include "core/config.h"
#include "core/outbound.h"
#include "packet_echo.h"
#include "nginx_peer.h"
#include "peers.h"
#include "thread_cpu.h"
#include "xhttp_server.h"

namespace ombrix::core {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FindProgram;
using testing::Peer;

// Echoes every TCP connection back until the client goes.
class Echo {
 public:
  Echo() {
    fd_ = testing::ListenLoopback(64, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        serving_.emplace_back([c] {
          std::vector<char> buf(1 << 18);
          for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
            for (ssize_t off = 0; off < n;) {
              ssize_t w = ::send(c, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
              if (w <= 0) return;
              off += w;
            }
          }
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : serving_) t.join();
    for (int c : fds_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> serving_;
  std::thread thread_;
};

struct Sample {
  double seconds = 0, cpu = 0;
  bool ok = false;
};

// `bytes` through `out` to the echo and back, written and read at once.
Task<Sample> EchoBulk(Outbound& out, uint16_t echo, size_t bytes) {
  Sample r;
  auto start = Clock::now();
  double cpu = ThreadCpu();
  Target target{"127.0.0.1", echo};
  auto up = co_await out.Dial(target);
  if (!up.ok()) {
    std::fprintf(stderr, "%s\n", up.error().text().c_str());
    co_return r;
  }
  Stream& s = *up->stream;
  bool writing = true;
  auto writer = [&]() -> Task<void> {
    std::string chunk = testing::Pattern(1 << 16, 3);
    for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
      size_t n = std::min(chunk.size(), bytes - sent);
      if (!(co_await s.Write(std::span<const char>(chunk.data(), n))).ok()) break;
    }
    writing = false;
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writer(), asio::detached);
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  while (got < bytes) {
    auto n = co_await s.ReadSome(std::span<char>(buf));
    if (!n.ok()) std::fprintf(stderr, "%s\n", n.error().text().c_str());
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = ThreadCpu() - cpu;
  r.ok = got == bytes;
  s.Close();
  asio::steady_timer wait(ex);
  while (writing) {
    wait.expires_after(std::chrono::milliseconds(1));
    (void)co_await wait.async_wait(kNoThrow);
  }
  co_return r;
}

// Milliseconds from the dial to the echo of one byte, or a negative number.
Task<double> RoundTrip(Outbound& out, uint16_t echo) {
  auto start = Clock::now();
  Target target{"127.0.0.1", echo};
  auto up = co_await out.Dial(target);
  if (!up.ok()) co_return -1;
  std::string byte_out = "x";
  if (!(co_await up->stream->Write(byte_out)).ok()) co_return -1;
  char byte;
  auto n = co_await up->stream->ReadSome(std::span<char>(&byte, 1));
  if (!n.ok() || *n != 1) co_return -1;
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}


void Print(const std::string& what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-42s min %9.3f  median %9.3f  max %9.3f\n", what.c_str(), v.front(),
              v[v.size() / 2], v.back());
}

int Run(int rounds, size_t mib) {
  if (FindProgram("v2ray").empty() || FindProgram("nginx").empty()) {
    std::fprintf(stderr, "v2ray or nginx is not installed\n");
    return 1;
  }
  testing::TempDir dir;
  auto certs = testing::MakeCertificates(dir.path());
  if (!certs.ok) return 1;
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  Echo echo;
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  uint16_t vless_tcp = testing::FreePort(), vless_ws = testing::FreePort();
  std::string config = (dir.path() / "v2ray.json").string();
  auto inbound = [&](uint16_t port, const std::string& stream) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + id +
           R"("}],"decryption":"none"},"streamSettings":)" + stream + "}";
  };
  std::ofstream(config) << R"({"log":{"loglevel":"none"},"inbounds":[)"
                        << inbound(vless_tcp, R"({"network":"tcp"})") << ","
                        << inbound(vless_ws, R"({"network":"ws","wsSettings":{"path":"/ws"}})")
                        << R"(],"outbounds":[{"protocol":"freedom"}]})";
  Peer v2ray({FindProgram("v2ray"), "-config", config}, true);
  for (uint16_t p : {vless_tcp, vless_ws}) {
    if (!testing::WaitListening(p)) return 1;
  }
  testing::XhttpServer::Options o;
  o.upstream = vless_tcp;
  testing::XhttpServer xhttp(o);

  uint16_t front = testing::FreePort();
  std::string pass = "; proxy_http_version 1.1; proxy_buffering off; proxy_read_timeout 300s;";
  auto nginx = testing::StartNginxWith(
      dir, "  server { listen 127.0.0.1:" + std::to_string(front) + " ssl http2; ssl_certificate " +
               certs.cert + "; ssl_certificate_key " + certs.key + ";\n    location /x/ {" +
               " proxy_pass http://127.0.0.1:" + std::to_string(xhttp.port()) + pass +
               " proxy_set_header Connection \"\"; proxy_request_buffering off;"
               " client_max_body_size 0; }\n    location = /ws { proxy_pass http://127.0.0.1:" +
               std::to_string(vless_ws) + pass +
               " proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection \"upgrade\"; }"
               " }");
  if (!testing::WaitListening(front)) return 1;

  auto outbound = [&](const std::string& stream, const std::string& alpn) {
    auto j = base::ParseJson(R"({"tag":"p","protocol":"vless","settings":{"vnext":[{"address":
        "127.0.0.1","port":)" + std::to_string(front) + R"(,"users":[{"id":")" + id +
                             R"(","encryption":"none"}]}]},"streamSettings":{)" + stream +
                             R"(,"security":"tls","tlsSettings":{"serverName":"localhost")" +
                             alpn + "}}}");
    OutboundConfig c;
    if (!j.ok() || !LoadOutbound(*j, c).ok()) std::abort();
    return MakeOutbound(c, {});
  };
  const std::string xhttp_default = R"("network":"xhttp","xhttpSettings":{"path":"/x"})";
  // POSTs as small and as close together as a server may be asked for, where the time each
  // POST takes to be answered sets the pace rather than the interval.
  const std::string xhttp_eager = R"("network":"xhttp","xhttpSettings":{"path":"/x",
      "scMaxEachPostBytes":100000,"scMinPostsIntervalMs":0})";
  const std::string http11 = R"(,"alpn":["http/1.1"])";
  std::unique_ptr<Outbound> ways[] = {
      outbound(R"("network":"ws","wsSettings":{"path":"/ws"})", ""),
      outbound(xhttp_default, ""),
      outbound(xhttp_default, http11),
      outbound(xhttp_eager, ""),
      outbound(xhttp_eager, http11),
  };
  const char* names[] = {"vless+ws", "packet-up h2", "packet-up http/1.1", "packet-up h2 eager",
                         "packet-up http/1.1 eager"};
  constexpr int kWays = 5, kTrips = 5;
  std::vector<double> wall[kWays], cpu[kWays], trip[kWays], wall_ratio[kWays], cpu_ratio[kWays];
  for (int round = 0; round < rounds + 1; ++round) {
    Sample s[kWays];
    for (int k = 0; k < kWays; ++k) {
      s[k] = testing::RunOnLoop<Sample>([&]() { return EchoBulk(*ways[k], echo.port(), mib << 20); });
      if (!s[k].ok) {
        std::fprintf(stderr, "%s: the echo came short\n", names[k]);
        return 1;
      }
    }
    std::vector<double> trips[kWays];
    for (int i = 0; i < kTrips; ++i) {
      for (int k = 0; k < kWays; ++k) {
        double ms = testing::RunOnLoop<double>([&]() { return RoundTrip(*ways[k], echo.port()); });
        if (ms < 0) {
          std::fprintf(stderr, "%s: the round trip failed\n", names[k]);
          return 1;
        }
        trips[k].push_back(ms);
      }
    }
    if (round == 0) continue;  // warm-up
    for (int k = 0; k < kWays; ++k) {
      wall[k].push_back(s[k].seconds);
      cpu[k].push_back(s[k].cpu);
      trip[k].insert(trip[k].end(), trips[k].begin(), trips[k].end());
      wall_ratio[k].push_back(s[k].seconds / s[0].seconds);
      cpu_ratio[k].push_back(s[k].cpu / s[0].cpu);
    }
  }
  std::printf("%d rounds, %zu MiB each way at once, every way in turn; %d round trips a round\n",
              rounds, mib, kTrips);
  for (int k = 0; k < kWays; ++k) {
    Print(std::string(names[k]) + " echo wall s", wall[k]);
    Print(std::string(names[k]) + " echo CPU s", cpu[k]);
    Print(std::string(names[k]) + " round trip ms", trip[k]);
  }
  for (int k = 1; k < kWays; ++k) {
    Print(std::string(names[k]) + " / ws wall", wall_ratio[k]);
    Print(std::string(names[k]) + " / ws CPU", cpu_ratio[k]);
  }
  // HTTP/2 against HTTP/1.1 with the same settings, round by round.
  for (int k = 1; k + 1 < kWays; k += 2) {
    std::vector<double> wall_h2, cpu_h2;
    for (size_t r = 0; r < wall[k].size(); ++r) {
      wall_h2.push_back(wall[k][r] / wall[k + 1][r]);
      cpu_h2.push_back(cpu[k][r] / cpu[k + 1][r]);
    }
    Print(std::string(names[k]) + " / http/1.1 wall", wall_h2);
    Print(std::string(names[k]) + " / http/1.1 CPU", cpu_h2);
  }
  return 0;
}

}  // namespace
}  // namespace ombrix::core

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  size_t mib = argc > 2 ? size_t(std::max(1, std::atoi(argv[2]))) : 64;
  return ombrix::core::Run(rounds, mib);
}
