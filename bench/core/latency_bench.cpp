// Short connections and small request/response exchanges through the local inbound, side by
// side in every iteration with the same made directly and through an independent SOCKS5
// server (microsocks). Browsing is mostly this: many new connections, each a few small
// exchanges, so a stall per connection or per exchange shows here long before bulk
// throughput suffers. The ratios against microsocks are what counts (at least 1: no slower).
//
// --core=NAME=PATH (repeatable) adds the core of another build, run as the service runs it
// (`PATH core`, the configuration on its input), as one more path named NAME: two builds
// compared side by side in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/core.h"
#include "peers.h"

namespace ombrix::core::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequest = 64;  // bytes of one request; the answer is as long
// Operations per path and iteration, unless the time budget runs out first (a path that
// stalls on every operation still finishes in reasonable time).
constexpr int kConnections = 200;
constexpr int kRoundTrips = 500;
constexpr std::chrono::seconds kBudget{2};

// Without delay, as every proxy on the way sets its own sockets.
int ConnectDirect(uint16_t port) {
  int fd = testing::ConnectLoopback(port);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends back whatever each client sends, on one thread for every client.
class EchoServer {
 public:
  EchoServer() {
    listener_ = testing::ListenLoopback(512, port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Loop() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::array<char, 16384> buf;
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0 && ::send(fds[i].fd, buf.data(), size_t(n), MSG_NOSIGNAL) == n) continue;
        if (n < 0 && errno == EAGAIN) continue;
        ::close(fds[i].fd);
        fds.erase(fds.begin() + ptrdiff_t(i));
      }
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          fds.push_back({c, POLLIN, 0});
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The cores of other builds given on the command line.
struct OtherCore {
  std::string name;
  std::string program;
};
std::vector<OtherCore> other_cores;

// `program core` with a local inbound like the in-process one, on `port`. Its input stays
// open while it runs; closing it stops the core.
class ChildCore {
 public:
  ChildCore(const std::string& program, uint16_t port) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);  // the replies of the line protocol
      ::execl(program.c_str(), program.c_str(), "core", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    input_ = in[1];
    std::string config = R"({"log":{"loglevel":"error"},"inbounds":[{"tag":"local",)"
                         R"("protocol":"mixed","listen":"127.0.0.1","port":)" +
                         std::to_string(port) +
                         R"(}],"outbounds":[{"tag":"direct",)"
                         R"("protocol":"freedom"}],"stats":{},"policy":{"system":)"
                         R"({"statsOutboundUplink":true,"statsOutboundDownlink":true}}})"
                         "\n";
    if (pid_ < 0 || ::write(input_, config.data(), config.size()) != ssize_t(config.size())) {
      Stop();
    }
  }
  ~ChildCore() { Stop(); }
  ChildCore(const ChildCore&) = delete;
  ChildCore& operator=(const ChildCore&) = delete;

 private:
  void Stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return;
    testing::Reap(pid_);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int input_ = -1;
};

// One request and its echoed answer over `fd`.
bool Exchange(int fd, size_t n) {
  static const std::string kBytes(kRequest, 'q');
  char answer[kRequest];
  return ::send(fd, kBytes.data(), n, MSG_NOSIGNAL) == ssize_t(n) &&
         ::recv(fd, answer, n, MSG_WAITALL) == ssize_t(n);
}

// The ways to the echo server, opened the same way every time.
struct Path {
  std::string name;
  std::function<int()> open;
};

// Everything the benchmarks run against; nullptr with `why` filled in when a part is missing.
struct Setup {
  std::unique_ptr<Instance> ours;
  std::optional<testing::Peer> microsocks;
  std::vector<std::unique_ptr<ChildCore>> others;
  EchoServer echo;
  std::vector<Path> paths;

  static std::unique_ptr<Setup> Make(std::string& why) {
    auto s = std::make_unique<Setup>();
    auto in = Instance::Start(R"({"inbounds":[{"tag":"local","protocol":"mixed","port":0}],
        "outbounds":[{"tag":"direct","protocol":"freedom"}],"stats":{},
        "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})");
    if (!in.ok()) {
      why = in.error().text();
      return nullptr;
    }
    s->ours = std::move(*in);
    std::string program = testing::FindProgram("microsocks");
    if (program.empty()) {
      why = "microsocks is not installed";
      return nullptr;
    }
    uint16_t socks = testing::FreePort();
    // Quiet: the line it logs per connection would otherwise cost what the output costs.
    s->microsocks.emplace(
        std::vector<std::string>{program, "-i", "127.0.0.1", "-p", std::to_string(socks)}, true);
    if (!testing::WaitListening(socks)) {
      why = "microsocks did not start";
      return nullptr;
    }
    uint16_t local = *s->ours->InboundPort("local");
    uint16_t echo = s->echo.port();
    s->paths = {
        {"direct", [echo] { return ConnectDirect(echo); }},
        {"ours", [local, echo] { return testing::SocksDial(local, "127.0.0.1", echo); }},
        {"microsocks", [socks, echo] { return testing::SocksDial(socks, "127.0.0.1", echo); }},
    };
    for (const auto& other : other_cores) {
      uint16_t port = testing::FreePort();
      s->others.push_back(std::make_unique<ChildCore>(other.program, port));
      if (!testing::WaitListening(port)) {
        why = other.program + " core did not start";
        return nullptr;
      }
      s->paths.push_back(
          {other.name, [port, echo] { return testing::SocksDial(port, "127.0.0.1", echo); }});
    }
    return s;
  }

  ~Setup() {
    if (ours) (void)ours->Close();
  }
};

// Operations done and the seconds they took, per path, summed over the iterations.
struct Tally {
  double ops = 0;
  double seconds = 0;
  double PerOp() const { return seconds / ops; }
};

// Runs `op` up to `count` times or until the budget is spent; false when one failed.
bool Measure(Tally& t, int count, const std::function<bool()>& op) {
  auto start = Clock::now();
  for (int i = 0; i < count && Clock::now() - start < kBudget; ++i) {
    if (!op()) return false;
    t.ops += 1;
  }
  t.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  return true;
}

void Report(benchmark::State& state, const Setup& s, const std::vector<Tally>& tally,
            const char* unit, bool rate) {
  for (size_t i = 0; i < s.paths.size(); ++i) {
    state.counters[s.paths[i].name + unit] = rate ? 1 / tally[i].PerOp() : tally[i].PerOp() * 1e6;
  }
  // Above 1: the core is the faster (more connections per second, shorter exchanges).
  state.counters["ours_vs_direct"] = tally[0].PerOp() / tally[1].PerOp();
  for (size_t i = 1; i < s.paths.size(); ++i) {
    if (i != 2)
      state.counters[s.paths[i].name + "_vs_microsocks"] = tally[2].PerOp() / tally[i].PerOp();
  }
}

// A new connection per request: connect (and the SOCKS5 handshake), one exchange, close.
void BM_ConnectionRate(benchmark::State& state) {
  std::string why;
  auto s = Setup::Make(why);
  if (!s) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<Tally> tally(s->paths.size());
  for (auto _ : state) {
    for (size_t p = 0; p < s->paths.size(); ++p) {
      bool ok = Measure(tally[p], kConnections, [&] {
        int fd = s->paths[p].open();
        bool done = fd >= 0 && Exchange(fd, kRequest);
        if (fd >= 0) ::close(fd);
        return done;
      });
      if (!ok) {
        state.SkipWithError((s->paths[p].name + ": exchange failed").c_str());
        return;
      }
    }
  }
  Report(state, *s, tally, "_conn_per_s", true);
}

// Exchanges of `state.range(0)` bytes over one connection kept open.
void BM_RoundTrip(benchmark::State& state) {
  std::string why;
  auto s = Setup::Make(why);
  if (!s) {
    state.SkipWithError(why.c_str());
    return;
  }
  size_t size = size_t(state.range(0));
  std::vector<int> fds;
  for (const auto& p : s->paths) fds.push_back(p.open());
  std::vector<Tally> tally(s->paths.size());
  bool ok = true;
  for (auto _ : state) {
    for (size_t p = 0; ok && p < fds.size(); ++p) {
      ok = fds[p] >= 0 && Measure(tally[p], kRoundTrips, [&] { return Exchange(fds[p], size); });
      if (!ok) state.SkipWithError((s->paths[p].name + ": exchange failed").c_str());
    }
    if (!ok) break;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (ok) Report(state, *s, tally, "_rtt_us", false);
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_ConnectionRate)
    ->Iterations(2)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip)
    ->Arg(1)
    ->Arg(kRequest)
    ->Iterations(2)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix::core::bench

int main(int argc, char** argv) {
  constexpr std::string_view kCore = "--core=";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kCore)) {
      rest.push_back(argv[i]);
      continue;
    }
    arg.remove_prefix(kCore.size());
    size_t eq = arg.find('=');
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == arg.size()) {
      std::fprintf(stderr, "--core wants NAME=PATH, not %s\n", argv[i]);
      return 2;
    }
    ombrix::core::bench::other_cores.push_back(
        {std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))});
  }
  int count = int(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
