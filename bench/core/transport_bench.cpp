// Bulk download through one v2ray server (run as the peer only) three ways, in turn within one
// run: a plain TLS connection to its forwarding inbound, VMess over TLS, and VMess over HTTP/2
// over TLS. It prints each way's throughput and client CPU seconds per GiB (the thread that runs
// our side alone) as min/median/max over the rounds, and the ratios to plain TLS.
//   core_transport_bench [rounds] [MiB per transfer]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "base/json_full.h"
#include "certificates.h"
#include "core/config.h"
#include "core/outbound.h"
#include "core/tls_stream.h"
#include "packet_echo.h"
#include "peers.h"
#include "thread_cpu.h"

namespace ombrix::core {
namespace {

using testing::FindProgram;
using testing::Peer;

// Sends `size` bytes on every connection, then closes it.
class Source {
 public:
  explicit Source(size_t size) : size_(size) {
    fd_ = testing::ListenLoopback(16, port_);
    thread_ = std::thread([this] {
      std::vector<char> chunk(1 << 18, 'b');
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        for (size_t sent = 0; sent < size_;) {
          ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), size_ - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += size_t(n);
        }
        ::close(c);
      }
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  size_t size_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Sample {
  double seconds = 0, cpu = 0;
  size_t bytes = 0;
};

Task<Sample> Drain(Stream& s) {
  Sample r;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = co_await s.ReadSome(std::span<char>(buf));
    if (!n.ok()) std::fprintf(stderr, "%s\n", n.error().text().c_str());
    if (!n.ok() || *n == 0) break;
    r.bytes += *n;
  }
  co_return r;
}

template <class Open>
Sample Measure(Open open) {
  return testing::RunOnLoop<Sample>([&]() -> Task<Sample> {
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpu();
    auto stream = co_await open();
    if (!stream.ok()) {
      std::fprintf(stderr, "%s\n", stream.error().text().c_str());
      co_return Sample{};
    }
    Sample r = co_await Drain(**stream);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = ThreadCpu() - cpu;
    co_return r;
  });
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

void Print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s min %8.3f  median %8.3f  max %8.3f %s\n", what, v.front(), v[v.size() / 2],
              v.back(), unit);
}

int Run(int rounds, size_t mib) {
  if (FindProgram("v2ray").empty()) {
    std::fprintf(stderr, "v2ray is not installed\n");
    return 1;
  }
  testing::TempDir dir;
  auto certs = testing::MakeCertificates(dir.path());
  if (!certs.ok) return 1;
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  Source source(mib << 20);
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  uint16_t plain = testing::FreePort(), tls = testing::FreePort(), h2 = testing::FreePort();
  std::string tls_server =
      R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":)" + Quote(certs.cert) +
      R"(,"keyFile":)" + Quote(certs.key) + "}]}";
  auto vmess_in = [&](uint16_t port, const std::string& network) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + id +
           R"(","alterId":0}]},"streamSettings":{"network":)" + Quote(network) + "," + tls_server +
           R"(,"httpSettings":{"path":"/bulk","host":["localhost"]}}})";
  };
  std::string config = (dir.path() / "v2ray.json").string();
  std::ofstream(config) << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1",
      "port":)" << plain << R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1",
      "port":)" << source.port()
                        << R"(,"network":"tcp"},"streamSettings":{"network":"tcp",)" << tls_server
                        << "}}," << vmess_in(tls, "tcp") << "," << vmess_in(h2, "http")
                        << R"(],"outbounds":[{"protocol":"freedom"}]})";
  Peer server({FindProgram("v2ray"), "-config", config}, true);
  for (uint16_t p : {plain, tls, h2}) {
    if (!testing::WaitListening(p)) return 1;
  }

  auto outbound = [&](uint16_t port, const std::string& network) {
    auto j = base::ParseJson(R"({"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":
        "127.0.0.1","port":)" +
                             std::to_string(port) + R"(,"users":[{"id":")" + id +
                             R"(","alterId":0}]}]},"streamSettings":{"network":)" + Quote(network) +
                             R"(,"security":"tls","tlsSettings":{"serverName":
        "localhost"},"httpSettings":{"path":"/bulk","host":["localhost"]}}})");
    OutboundConfig c;
    if (!j.ok() || !LoadOutbound(*j, c).ok()) std::abort();
    return MakeOutbound(c, {});
  };
  auto vmess_tls = outbound(tls, "tcp");
  auto vmess_h2 = outbound(h2, "h2");
  TlsSettings plain_settings;
  plain_settings.server_name = "localhost";
  auto plain_client = TlsClient::New(plain_settings, "127.0.0.1");
  if (!plain_client.ok()) return 1;

  auto via = [&](Outbound& out) {
    return [&]() -> Task<base::Result<StreamPtr>> {
      Target target{"127.0.0.1", source.port()};
      auto up = co_await out.Dial(target);
      if (!up.ok()) co_return up.error();
      co_return std::move(up->stream);
    };
  };
  auto direct_tls = [&]() -> Task<base::Result<StreamPtr>> {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] =
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), plain}, kNoThrow);
    if (ec) co_return base::Error::New(ec.message());
    co_return co_await (*plain_client)->Connect(std::make_unique<SocketStream>(std::move(socket)));
  };

  const char* names[] = {"plain TLS", "vmess+tls", "vmess+h2"};
  std::vector<double> rate[3], cpu[3], ratio_rate[2], ratio_cpu[2];
  for (int round = 0; round < rounds + 1; ++round) {
    Sample s[3] = {Measure(direct_tls), Measure(via(*vmess_tls)), Measure(via(*vmess_h2))};
    for (int k = 0; k < 3; ++k) {
      if (s[k].bytes != (mib << 20)) {
        std::fprintf(stderr, "%s came short: %zu bytes\n", names[k], s[k].bytes);
        return 1;
      }
    }
    if (round == 0) continue;  // warm-up
    for (int k = 0; k < 3; ++k) {
      rate[k].push_back(double(s[k].bytes) / s[k].seconds / 1e6);
      cpu[k].push_back(s[k].cpu / (double(s[k].bytes) / double(1 << 30)));
    }
    for (int k = 1; k < 3; ++k) {
      ratio_rate[k - 1].push_back(rate[k].back() / rate[0].back());
      ratio_cpu[k - 1].push_back(cpu[k].back() / cpu[0].back());
    }
  }
  std::printf("%d rounds of %zu MiB, each way in turn\n", rounds, mib);
  for (int k = 0; k < 3; ++k) {
    Print((std::string(names[k]) + " MB/s").c_str(), rate[k], "");
    Print((std::string(names[k]) + " CPU s/GiB").c_str(), cpu[k], "");
  }
  for (int k = 1; k < 3; ++k) {
    Print((std::string(names[k]) + " / plain rate").c_str(), ratio_rate[k - 1], "");
    Print((std::string(names[k]) + " / plain CPU").c_str(), ratio_cpu[k - 1], "");
  }
  return 0;
}

}  // namespace
}  // namespace ombrix::core

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  size_t mib = argc > 2 ? size_t(std::max(1, std::atoi(argv[2]))) : 256;
  return ombrix::core::Run(rounds, mib);
}
