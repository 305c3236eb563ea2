// The tunnel inbound on a real tun device, inside network namespaces the test makes: a
// "client" namespace whose route to the server's address goes into the tunnel, and a
// "server" namespace behind a veth pair with a TCP and a UDP echo server. The engine's own
// sockets are bound to the veth, so everything the server sees must come from the veth's
// address: anything else would mean a loop or a leak around the engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/dns_message.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;

const std::string kSuffix = std::to_string(::getpid());
const std::string kClientNs = "ombrix-tunc-" + kSuffix;
const std::string kServerNs = "ombrix-tuns-" + kSuffix;
constexpr const char* kTun = "ombrix-test";

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Enters the named namespace (or the one in `fd`); the old one's descriptor for going back.
int Enter(const std::string& ns) {
  int old = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    ::close(old);
    return -1;
  }
  ::close(fd);
  return old;
}
void Leave(int old) {
  if (old < 0) return;
  (void)::setns(old, CLONE_NEWNET);
  ::close(old);
}

sockaddr_storage Address(bool v6, const char* text, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

std::string PeerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

// TCP and UDP echo on both families of the server namespace; remembers who came.
class EchoServer {
 public:
  EchoServer() {
    int old = Enter(kServerNs);
    for (bool v6 : {false, true}) {
      socklen_t len;
      auto any = Address(v6, v6 ? "::" : "0.0.0.0", 0, len);
      int t = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int u = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      if (v6) ::setsockopt(t, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (v6) ::setsockopt(u, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      ::bind(t, reinterpret_cast<sockaddr*>(&any), len);
      ::listen(t, 64);
      sockaddr_storage bound{};
      socklen_t bl = sizeof bound;
      ::getsockname(t, reinterpret_cast<sockaddr*>(&bound), &bl);
      uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      auto same = Address(v6, v6 ? "::" : "0.0.0.0", port, len);
      ::bind(u, reinterpret_cast<sockaddr*>(&same), len);  // one port number for both
      tcp_[v6] = t;
      udp_[v6] = u;
      port_[v6] = port;
    }
    Leave(old);
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, i] { AcceptLoop(tcp_[i]); });
      threads_.emplace_back([this, i] { UdpLoop(udp_[i]); });
    }
  }
  ~EchoServer() {
    stop_ = true;
    for (int fd : {tcp_[0], tcp_[1], udp_[0], udp_[1]}) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : {tcp_[0], tcp_[1], udp_[0], udp_[1]}) ::close(fd);
  }
  uint16_t port(bool v6) const { return port_[v6]; }
  std::set<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  void Saw(const sockaddr_storage& ss) {
    std::lock_guard lock(mu_);
    peers_.insert(PeerText(ss));
  }
  void AcceptLoop(int listen_fd) {
    while (!stop_) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) return;
      Saw(ss);
      std::thread([c] {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            ssize_t w = ::send(c, buf + at, size_t(n - at), MSG_NOSIGNAL);
            if (w <= 0) break;
            at += w;
          }
        }
        ::close(c);
      }).detach();
    }
  }
  void UdpLoop(int fd) {
    char buf[65536];
    while (!stop_) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0 || stop_) return;
      Saw(ss);
      ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
  }

  int tcp_[2] = {-1, -1}, udp_[2] = {-1, -1};
  uint16_t port_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::set<std::string> peers_;
};

constexpr const char* kServer[2] = {"192.0.2.2", "fd00:77::2"};
// The engine's DNS server in the server namespace; queries enter the tunnel towards port 53.
constexpr uint16_t kDnsPort = 5353;
constexpr const char* kVeth[2] = {"192.0.2.1", "fd00:77::1"};

// A socket in the client namespace connected to the server's address, through the tunnel.
int Connect(bool v6, int type, uint16_t port) {
  socklen_t len;
  auto to = Address(v6, kServer[v6], port, len);
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes `data` on a TCP connection while reading its echo; what came back.
std::string EchoTcp(int fd, const std::string& data) {
  std::thread writer([&] {
    for (size_t at = 0; at < data.size();) {
      ssize_t n =
          ::send(fd, data.data() + at, std::min<size_t>(data.size() - at, 1 << 20), MSG_NOSIGNAL);
      if (n <= 0) return;
      at += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string back;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, size_t(n));
  }
  writer.join();
  return back;
}

class Tun : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    TearDownTestSuite();
    const std::string c = "ip -n " + kClientNs + " ", s = "ip -n " + kServerNs + " ";
    ready_ = Shell("ip netns add " + kClientNs) && Shell("ip netns add " + kServerNs) &&
             Shell(c + "link add veth-c type veth peer name veth-s netns " + kServerNs) &&
             Shell(c + "link set lo up") && Shell(s + "link set lo up") &&
             Shell(c + "addr add 192.0.2.1/24 dev veth-c") &&
             Shell(c + "addr add fd00:77::1/64 dev veth-c nodad") &&
             Shell(s + "addr add 192.0.2.2/24 dev veth-s") &&
             Shell(s + "addr add fd00:77::2/64 dev veth-s nodad") &&
             Shell(c + "link set veth-c up") && Shell(s + "link set veth-s up");
  }
  static void TearDownTestSuite() {
    (void)Shell("ip netns del " + kClientNs);
    (void)Shell("ip netns del " + kServerNs);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and tun devices";
    ASSERT_TRUE(ready_) << "could not build the namespaces";
    echo_ = std::make_unique<EchoServer>();
    old_ns_ = Enter(kClientNs);
    ASSERT_GE(old_ns_, 0);
    if (GetParam()) {
      ::unsetenv("OMBRIX_TUN_NO_OFFLOAD");
    } else {
      ::setenv("OMBRIX_TUN_NO_OFFLOAD", "1", 1);
    }
    std::string doc = R"({"inbounds":[{"tag":"tun","protocol":"tun","port":0,
        "settings":{"name":")" +
                      std::string(kTun) + R"(","mtu":1500},
        "sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}}],
      "dns":{"tag":"dns","queryStrategy":"UseIPv4",
             "servers":[{"address":"192.0.2.2","port":)" + std::to_string(kDnsPort) + R"(}]},
      "outbounds":[{"tag":"direct","protocol":"freedom",
                    "streamSettings":{"sockopt":{"interface":"veth-c"}}},
                   {"tag":"block","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"}],
      "routing":{"rules":[{"inboundTag":["tun"],"port":"53","outboundTag":"dns-out"},
                          {"domain":["domain:blocked.test"],"outboundTag":"block"},
                          {"port":"9","outboundTag":"block"}]},
      "stats":{},"policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})";
    auto in = Instance::Start(doc);
    ASSERT_TRUE(in.ok()) << in.error().text();
    instance_ = std::move(*in);
    ASSERT_TRUE(Shell("ip addr add 172.19.0.1/30 dev " + std::string(kTun)));
    ASSERT_TRUE(Shell("ip addr add fdfe:dcba:9876::1/126 dev " + std::string(kTun) + " nodad"));
    ASSERT_TRUE(Shell("ip link set " + std::string(kTun) + " up"));
    ASSERT_TRUE(Shell("ip route add 192.0.2.2/32 dev " + std::string(kTun)));
    ASSERT_TRUE(Shell("ip route add fd00:77::2/128 dev " + std::string(kTun)));
  }
  void TearDown() override {
    if (instance_) (void)instance_->Close();
    instance_.reset();
    Leave(old_ns_);
    echo_.reset();
    ::unsetenv("OMBRIX_TUN_NO_OFFLOAD");
  }

  int64_t Outbound(const std::string& tag, const char* way) {
    return instance_->Counter("outbound>>>" + tag + ">>>traffic>>>" + way).value_or(-1);
  }

  static inline bool ready_ = false;
  std::unique_ptr<EchoServer> echo_;
  std::unique_ptr<Instance> instance_;
  int old_ns_ = -1;
};

TEST_P(Tun, CarriesTcpBothFamiliesThroughTheEngineAndOutOfTheVeth) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + i / 7);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    int fd = Connect(v6, SOCK_STREAM, echo_->port(v6));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The program sees the destination it asked for, not the engine's listener.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_EQ(PeerText(peer), kServer[v6]);
    std::string back = EchoTcp(fd, data);
    ::close(fd);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the stream came back altered";
  }
  EXPECT_EQ(echo_->peers(), (std::set<std::string>{kVeth[0], kVeth[1]}));
  EXPECT_GE(Outbound("direct", "uplink"), int64_t(2 * data.size()));
  EXPECT_GE(Outbound("direct", "downlink"), int64_t(2 * data.size()));
}

TEST_P(Tun, ManyConnectionsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&, i] {
      int fd = Connect(i % 2 == 1, SOCK_STREAM, echo_->port(i % 2 == 1));
      if (fd < 0) return;
      std::string msg = "hello " + std::to_string(i);
      if (EchoTcp(fd, msg) == msg) ++good;
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_P(Tun, RelaysUdpPerFlowAndRefusesBlockedFlows) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    int a = Connect(v6, SOCK_DGRAM, echo_->port(v6));
    int b = Connect(v6, SOCK_DGRAM, echo_->port(v6));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int round = 0; round < 3; ++round) {
      for (int fd : {a, b}) {
        std::string msg = "datagram " + std::to_string(fd) + "/" + std::to_string(round) +
                          std::string(size_t(round) * 600, 'u');
        ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), ssize_t(msg.size()));
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << std::strerror(errno);
        EXPECT_EQ(std::string(buf, size_t(n)), msg) << "each flow gets its own answers";
      }
    }
    ::close(a);
    ::close(b);
    // A blocked flow is refused at once with "port unreachable", so a program falls back.
    int blocked = Connect(v6, SOCK_DGRAM, 9);
    ASSERT_GE(blocked, 0);
    ASSERT_EQ(::send(blocked, "x", 1, 0), 1);
    char buf[16];
    EXPECT_LT(::recv(blocked, buf, sizeof buf, 0), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(blocked);
  }
  EXPECT_EQ(echo_->peers(), (std::set<std::string>{kVeth[0], kVeth[1]}));
}

TEST_P(Tun, RoutesBySniffedHostKeepingTheAddressAndResetsBlockedConnections) {
  std::string fine = "GET / HTTP/1.1\r\nHost: fine.test\r\n\r\n";
  int fd = Connect(false, SOCK_STREAM, echo_->port(false));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(EchoTcp(fd, fine), fine) << "routeOnly keeps the address as the destination";
  ::close(fd);

  std::string blocked = "GET / HTTP/1.1\r\nHost: www.Blocked.test\r\n\r\n";
  fd = Connect(false, SOCK_STREAM, echo_->port(false));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(EchoTcp(fd, blocked), "");
  ::close(fd);

  // A blocked port: the connection ends at once with a reset.
  fd = Connect(false, SOCK_STREAM, 9);
  if (fd >= 0) {
    char buf[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(::read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::close(fd);
  }
}

TEST_P(Tun, AnswersPingToTheTunnelPeerOnly) {
  EXPECT_TRUE(Shell("ping -c 1 -W 2 172.19.0.2"));
  // Towards anywhere else an echo gets nothing: answering would fake reachability.
  EXPECT_FALSE(Shell("ping -c 1 -W 1 192.0.2.2"));
}

// Port-53 datagrams into the tunnel are answered by the engine's DNS (nothing listens on port
// 53 of the destination): A from the server, AAAA empty under UseIPv4, junk with FORMERR.
TEST_P(Tun, AnswersDnsQueriesThroughItsOwnClient) {
  if (testing::FindProgram("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";
  testing::TempDir dir;
  std::string log = (dir.path() / "dnsmasq.log").string();
  testing::Peer dnsmasq(
      {testing::FindProgram("ip"), "netns", "exec", kServerNs, testing::FindProgram("dnsmasq"),
       "--keep-in-foreground", "-C", "/dev/null", "--no-resolv", "--no-hosts",
       "--bind-interfaces", "--listen-address=192.0.2.2", "--port=" + std::to_string(kDnsPort),
       "--host-record=www.example.test,192.0.2.77", "--log-queries", "--log-facility=" + log,
       "--pid-file=" + (dir.path() / "dnsmasq.pid").string(), "--user=root"},
      true);
  auto log_has = [&](const std::string& text) {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  };
  for (int i = 0; i < 250 && !log_has("started"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(log_has("started")) << "dnsmasq did not start";

  int fd = Connect(false, SOCK_DGRAM, 53);
  ASSERT_GE(fd, 0);
  auto ask = [&](const std::string& query) {
    std::string answer(4096, '\0');
    if (::send(fd, query.data(), query.size(), 0) != ssize_t(query.size())) return std::string();
    ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    answer.resize(n > 0 ? size_t(n) : 0);
    return answer;
  };
  std::string a = ask(dns::BuildQuery(1, "www.example.test", dns::kTypeA));
  auto am = dns::Parse(a);
  ASSERT_TRUE(am) << "no answer to A";
  EXPECT_EQ(am->id, 1);
  EXPECT_EQ(am->answers, 1);
  EXPECT_NE(a.find(std::string("\xc0\x00\x02\x4d", 4)), std::string::npos) << "192.0.2.77";
  auto aaaa = dns::Parse(ask(dns::BuildQuery(2, "www.example.test", dns::kTypeAAAA)));
  ASSERT_TRUE(aaaa) << "no answer to AAAA";
  EXPECT_EQ(aaaa->rcode, dns::kNoError);
  EXPECT_EQ(aaaa->answers, 0);
  const char kJunk[] = "\x00\x03not a dns message";
  auto junk = dns::Parse(ask(std::string(kJunk, sizeof kJunk - 1)));
  ASSERT_TRUE(junk) << "no answer to junk";
  EXPECT_EQ(junk->id, 3);
  EXPECT_EQ(junk->rcode, dns::kFormErr);
  ::close(fd);
  // The engine's own query left through the veth, once: the AAAA never went upstream.
  EXPECT_TRUE(log_has("query[A] www.example.test from 192.0.2.1"));
  EXPECT_FALSE(log_has("query[AAAA]"));
}

INSTANTIATE_TEST_SUITE_P(Offloads, Tun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace ombrix::core
