// Real traffic: a client enters the local inbound, the engine routes it, and an independent
// SOCKS5 server (microsocks) or HTTP proxy (tinyproxy) carries it to an origin on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/core.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::FindProgram;
using testing::OriginServer;
using testing::Peer;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// An outbound of `protocol` ("socks" or "http") to a server on 127.0.0.1:port.
std::string ProxyOutbound(const std::string& protocol, const std::string& tag, uint16_t port,
                          const std::string& user = "", const std::string& pass = "") {
  std::string users =
      user.empty() ? ""
                   : R"(,"users":[{"user":)" + Quote(user) + R"(,"pass":)" + Quote(pass) + "}]";
  return R"({"tag":)" + Quote(tag) + R"(,"protocol":)" + Quote(protocol) +
         R"(,"settings":{"servers":[{"address":"127.0.0.1","port":)" + std::to_string(port) +
         users + "}]}}";
}

std::string SocksOutbound(const std::string& tag, uint16_t port, const std::string& user = "",
                          const std::string& pass = "") {
  return ProxyOutbound("socks", tag, port, user, pass);
}

std::string HttpOutbound(const std::string& tag, uint16_t port, const std::string& user = "",
                         const std::string& pass = "") {
  return ProxyOutbound("http", tag, port, user, pass);
}

// A document shaped like the builder's, with a local inbound instead of the tunnel.
std::string Document(const std::string& servers, const std::string& rules,
                     const std::string& extra = "") {
  return R"({"inbounds":[{"tag":"local","protocol":"mixed","listen":"127.0.0.1","port":0}],
    "outbounds":[)" +
         servers + R"(,{"tag":"direct","protocol":"freedom"},
                 {"tag":"block","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"}],
    "routing":{"domainStrategy":"AsIs","rules":[
      {"ip":["10.0.0.0/8","127.0.0.0/8","::1/128"],"outboundTag":"direct"},)" +
         rules + R"(]},
    "stats":{},"policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}})" +
         extra + "}";
}

int64_t Up(const Instance& in, const std::string& tag) {
  return in.Counter("outbound>>>" + tag + ">>>traffic>>>uplink").value_or(-1);
}
int64_t Down(const Instance& in, const std::string& tag) {
  return in.Counter("outbound>>>" + tag + ">>>traffic>>>downlink").value_or(-1);
}

class Traffic : public ::testing::Test {
 protected:
  void Start(const std::string& doc) {
    auto in = Instance::Start(doc);
    ASSERT_TRUE(in.ok()) << in.error().text();
    instance_ = std::move(*in);
    port_ = instance_->InboundPort("local").value_or(0);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (instance_) {
      EXPECT_TRUE(instance_->Close().ok());
    }
  }
  // Waits for the counters of `tag` to reach exactly these byte counts.
  void ExpectCounted(const std::string& tag, int64_t up, int64_t down) {
    EXPECT_TRUE(WaitFor([&] { return Up(*instance_, tag) == up && Down(*instance_, tag) == down; }))
        << tag << " up " << Up(*instance_, tag) << " (want " << up << ") down "
        << Down(*instance_, tag) << " (want " << down << ")";
  }

  OriginServer origin_;
  std::unique_ptr<Instance> instance_;
  uint16_t port_ = 0;
};

class ThroughSocks : public Traffic {
 protected:
  void SetUp() override {
    microsocks_ = FindProgram("microsocks");
    if (microsocks_.empty()) GTEST_SKIP() << "microsocks is not installed";
  }
  uint16_t StartMicrosocks(std::unique_ptr<Peer>& peer, const std::string& user = "",
                           const std::string& pass = "") {
    uint16_t port = testing::FreePort();
    std::vector<std::string> argv = {microsocks_, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    peer = std::make_unique<Peer>(argv);
    EXPECT_TRUE(testing::WaitListening(port)) << "microsocks did not start";
    return port;
  }
  std::string microsocks_;
};

TEST_F(ThroughSocks, CarriesSocksAndHttpClientsAndCountsBytes) {
  std::unique_ptr<Peer> peer;
  uint16_t socks = StartMicrosocks(peer);
  Start(Document(SocksOutbound("p0", socks), R"({"network":"tcp,udp","outboundTag":"p0"})"));
  // "localhost" is a domain, so the private-network rule does not take it direct.
  auto r1 = testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/100000");
  ASSERT_TRUE(r1.ok) << r1.error;
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, std::string(100000, 'x'));
  ExpectCounted("p0", r1.sent, r1.received);
  auto r2 = testing::HttpProxyGet(port_, "localhost", origin_.port(), "/bytes/5000", true);
  ASSERT_TRUE(r2.ok) << r2.error;
  EXPECT_EQ(r2.body.size(), 5000u);
  ExpectCounted("p0", r1.sent + r2.sent, r1.received + r2.received);
  // Plain forwarding rewrites the request to origin form, so only the downlink is exact.
  auto r3 = testing::HttpProxyGet(port_, "localhost", origin_.port(), "/echo-host", false);
  ASSERT_TRUE(r3.ok) << r3.error;
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(r3.body, "localhost:" + std::to_string(origin_.port()));
  EXPECT_TRUE(
      WaitFor([&] { return Down(*instance_, "p0") == r1.received + r2.received + r3.received; }));
  EXPECT_GT(Up(*instance_, "p0"), r1.sent + r2.sent);
  EXPECT_EQ(Up(*instance_, "direct"), 0);
}

TEST_F(ThroughSocks, AuthenticatesToTheServer) {
  std::unique_ptr<Peer> peer;
  uint16_t socks = StartMicrosocks(peer, "alice", "s3cret");
  Start(Document(SocksOutbound("p0", socks, "alice", "s3cret") + "," +
                     SocksOutbound("p1", socks, "alice", "wrong"),
                 R"({"domain":["full:bad.localhost"],"outboundTag":"p1"},
                    {"network":"tcp","outboundTag":"p0"})"));
  auto ok = testing::SocksGet(port_, "localhost", origin_.port(), "/generate_204");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.status, 204);
  ExpectCounted("p0", ok.sent, ok.received);
  // The wrong password is refused by the server; the client hears a general failure.
  EXPECT_EQ(testing::SocksConnectCode(port_, "bad.localhost", origin_.port()), 1);
  EXPECT_EQ(Up(*instance_, "p1"), 0);
}

TEST_F(ThroughSocks, RulesSendDomainsAndNetworksDirectOrToBlock) {
  std::unique_ptr<Peer> peer;
  uint16_t socks = StartMicrosocks(peer);
  Start(Document(SocksOutbound("p0", socks),
                 R"({"domain":["full:blocked.localhost","keyword:ads"],"outboundTag":"block"},
                    {"domain":["domain:localhost"],"port":")" +
                     std::to_string(origin_.port()) +
                     R"(","outboundTag":"direct"},
                    {"network":"udp","outboundTag":"block"},
                    {"network":"tcp","outboundTag":"p0"})"));
  EXPECT_EQ(testing::SocksConnectCode(port_, "blocked.localhost", 80), 2);
  EXPECT_EQ(testing::SocksConnectCode(port_, "my-ads.example", 80), 2);
  auto forbidden = testing::HttpProxyGet(port_, "blocked.localhost", 80, "/", true);
  EXPECT_EQ(forbidden.status, 403);
  // Domain rule with a port: direct. TCP is not caught by the UDP rule.
  auto direct = testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/10");
  ASSERT_TRUE(direct.ok) << direct.error;
  ExpectCounted("direct", direct.sent, direct.received);
  EXPECT_EQ(Up(*instance_, "p0"), 0);
  // Addresses in the private networks go direct too.
  auto literal = testing::SocksGet(port_, "127.0.0.1", origin_.port(), "/bytes/10");
  ASSERT_TRUE(literal.ok) << literal.error;
  ExpectCounted("direct", direct.sent + literal.sent, direct.received + literal.received);
  // Another port of the same domain falls through to the tcp rule: the proxy.
  OriginServer other;
  auto proxied = testing::SocksGet(port_, "localhost", other.port(), "/bytes/10");
  ASSERT_TRUE(proxied.ok) << proxied.error;
  ExpectCounted("p0", proxied.sent, proxied.received);
  EXPECT_EQ(Up(*instance_, "block"), 0);
}

TEST_F(ThroughSocks, DialCarriesAConnectionThroughTheRoutedOutbound) {
  std::unique_ptr<Peer> peer;
  uint16_t socks = StartMicrosocks(peer);
  Start(Document(SocksOutbound("p0", socks),
                 R"({"domain":["full:blocked.localhost"],"outboundTag":"block"},
                                                {"network":"tcp","outboundTag":"p0"})"));
  auto conn = instance_->Dial(base::Context::Background(), "localhost", origin_.port(), 3s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto r = testing::GetOver(conn->release(), "localhost", origin_.port(), "/generate_204");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 204);
  ExpectCounted("p0", r.sent, r.received);
  auto blocked = instance_->Dial(base::Context::Background(), "blocked.localhost", 80, 3s);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "blocked by routing");
  // A cancelled context ends the wait at once.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto cancelled = instance_->Dial(ctx, "localhost", origin_.port(), 3s);
  EXPECT_FALSE(cancelled.ok());
}

TEST_F(ThroughSocks, LeastPingFollowsTheObservatory) {
  std::unique_ptr<Peer> a, b;
  uint16_t pa = StartMicrosocks(a), pb = StartMicrosocks(b);
  std::string observatory =
      R"(,"observatory":{"subjectSelector":["p"],"probeUrl":"http://localhost:)" +
      std::to_string(origin_.port()) +
      R"(/generate_204","probeInterval":"100ms","enableConcurrency":true})";
  Start(Document(SocksOutbound("p0", pa) + "," + SocksOutbound("p1", pb),
                 R"({"network":"tcp","balancerTag":"auto"}],
                    "balancers":[{"tag":"auto","selector":["p"],"strategy":{"type":"leastPing"},
                                  "fallbackTag":"p1"})",
                 observatory));
  auto alive = [&](const std::string& tag, bool want) {
    for (const auto& o : instance_->Observatory()) {
      if (o.tag == tag) return o.alive == want;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return alive("p0", true) && alive("p1", true); }));
  auto obs = instance_->Observatory();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].tag, "p0");
  EXPECT_GT(obs[0].delay_ms, 0);
  // Stop whichever server the balancer uses now; traffic moves to the other one.
  auto r1 = testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/1");
  ASSERT_TRUE(r1.ok) << r1.error;
  ASSERT_TRUE(WaitFor([&] { return Up(*instance_, "p0") + Up(*instance_, "p1") == r1.sent; }));
  bool first_was_p0 = Up(*instance_, "p0") > 0;
  std::string gone = first_was_p0 ? "p0" : "p1", other = first_was_p0 ? "p1" : "p0";
  (first_was_p0 ? a : b)->Stop();
  ASSERT_TRUE(WaitFor([&] { return alive(gone, false); }));
  for (const auto& o : instance_->Observatory()) {
    if (o.tag == gone) {
      EXPECT_FALSE(o.last_error.empty());
    }
  }
  int64_t before = Up(*instance_, other);
  auto r2 = testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/1");
  ASSERT_TRUE(r2.ok) << r2.error;
  EXPECT_TRUE(WaitFor([&] { return Up(*instance_, other) == before + r2.sent; }));
  // With both down the fallback p1 is chosen, and its server does not answer.
  (first_was_p0 ? b : a)->Stop();
  ASSERT_TRUE(WaitFor([&] { return alive("p0", false) && alive("p1", false); }));
  EXPECT_EQ(testing::SocksConnectCode(port_, "localhost", origin_.port()), 1);
}

// A proxy server that answers the first thing it reads with `answer` and then waits for the
// client to hang up.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[512];
      if (read(c, buf, sizeof buf) > 0) (void)!write(c, answer.data(), answer.size());
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    });
  }
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(Traffic, ProxyServerFailuresNameTheProtocolAndTheServer) {
  struct Case {
    std::string protocol;
    std::string answer;
    std::string want;  // after "<protocol> 127.0.0.1:<port>: "
  } cases[] = {
      {"socks", std::string("\x04\x5a", 2), "not a SOCKS5 server"},
      {"socks", std::string("\x05\xff", 2), "server requires authentication"},
      {"http", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "connect localhost:80: HTTP 407"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.want);
    ScriptedServer server(c.answer);
    Start(Document(ProxyOutbound(c.protocol, "p0", server.port()),
                   R"({"network":"tcp","outboundTag":"p0"})"));
    auto conn = instance_->Dial(base::Context::Background(), "localhost", 80, 3s);
    ASSERT_FALSE(conn.ok());
    std::string name = c.protocol == "http" ? "http proxy" : "socks";
    EXPECT_EQ(conn.error().text(),
              name + " 127.0.0.1:" + std::to_string(server.port()) + ": " + c.want);
    ASSERT_TRUE(instance_->Close().ok());
    instance_.reset();
  }
}

TEST_F(Traffic, CloseEndsOpenConnections) {
  Start(
      Document(R"({"tag":"p0","protocol":"freedom"})", R"({"network":"tcp","outboundTag":"p0"})"));
  // A download far larger than the socket buffers, which the client does not read yet.
  int fd = testing::SocksDial(port_, "127.0.0.1", origin_.port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /bytes/200000000 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  ASSERT_TRUE(WaitFor([&] { return Down(*instance_, "direct") > 0; }));
  auto conn = instance_->Dial(base::Context::Background(), "127.0.0.1", origin_.port(), 3s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_TRUE(instance_->Close().ok());
  // Reading now ends early: the engine closed its side.
  int64_t received = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) received += n;
  ::close(fd);
  EXPECT_LT(received, 200000000);
  char c;
  EXPECT_LE(::recv(conn->fd(), &c, 1, 0), 0);  // the dialled connection is gone too
  instance_.reset();
}

// With IPIfNonMatch a domain that no rule names is resolved and routed by its addresses.
TEST_F(Traffic, DomainStrategyDecidesWhetherAddressRulesSeeDomains) {
  for (std::string strategy : {"AsIs", "IPIfNonMatch", "IPOnDemand"}) {
    auto in = Instance::Start(R"({"inbounds":[{"tag":"local","protocol":"mixed","port":0}],
        "outbounds":[{"tag":"p0","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
        "routing":{"domainStrategy":")" +
                              strategy + R"(","rules":[
          {"ip":["127.0.0.0/8","::1/128"],"outboundTag":"block"}]}})");
    ASSERT_TRUE(in.ok()) << in.error().text();
    uint16_t port = *(*in)->InboundPort("local");
    EXPECT_EQ(testing::SocksConnectCode(port, "localhost", origin_.port()),
              strategy == "AsIs" ? 0 : 2)
        << strategy;
    EXPECT_EQ(testing::SocksConnectCode(port, "127.0.0.1", origin_.port()), 2) << strategy;
  }
}

TEST_F(Traffic, LocalInboundAsksForCredentialsWhenConfigured) {
  auto in = Instance::Start(R"({"inbounds":[{"tag":"local","protocol":"mixed","port":0,
      "settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}]}}],
      "outbounds":[{"tag":"p0","protocol":"freedom"}]})");
  ASSERT_TRUE(in.ok()) << in.error().text();
  uint16_t port = *(*in)->InboundPort("local");
  EXPECT_FALSE(testing::SocksGet(port, "localhost", origin_.port(), "/generate_204").ok);
  EXPECT_FALSE(testing::SocksGet(port, "localhost", origin_.port(), "/generate_204", "u", "x").ok);
  auto ok = testing::SocksGet(port, "localhost", origin_.port(), "/generate_204", "u", "p");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(testing::HttpProxyGet(port, "localhost", origin_.port(), "/", true).status, 407);
  EXPECT_EQ(testing::HttpProxyGet(port, "localhost", origin_.port(), "/", false).status, 407);
}

TEST_F(Traffic, AccessLogHasALinePerConnection) {
  testing::TempDir dir;
  std::string log = (dir.path() / "access.log").string();
  Start(Document(R"({"tag":"p0","protocol":"freedom"})", R"({"network":"tcp","outboundTag":"p0"})",
                 R"(,"log":{"loglevel":"error","access":")" + log + R"("})"));
  auto r = testing::SocksGet(port_, "localhost", origin_.port(), "/generate_204");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(instance_->Close().ok());
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("msg=accepted inbound=local target=localhost:" +
                      std::to_string(origin_.port()) + " outbound=p0"),
            std::string::npos)
      << line;
  EXPECT_FALSE(std::getline(in, line));
}

// The client of these connections is this test program, so rules can name it.
TEST_F(Traffic, ProcessRulesSeeTheClientProgram) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  std::string path(self, size_t(n));
  std::string name = path.substr(path.rfind('/') + 1);
  Start(Document(R"({"tag":"p0","protocol":"freedom"})",
                 R"({"domain":["full:by-name.localhost"],"process":[")" + name +
                     R"("],"outboundTag":"block"},
                    {"domain":["full:by-path.localhost"],"process":[")" +
                     path +
                     R"("],"outboundTag":"block"},
                    {"process":["some-other-program","/usr/bin/)" +
                     name + R"("],
                     "outboundTag":"block"},
                    {"network":"tcp","outboundTag":"p0"})"));
  EXPECT_EQ(testing::SocksConnectCode(port_, "by-name.localhost", origin_.port()), 2);
  EXPECT_EQ(testing::HttpProxyGet(port_, "by-path.localhost", origin_.port(), "/", true).status,
            403);
  auto other = testing::SocksGet(port_, "localhost", origin_.port(), "/generate_204");
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_EQ(other.status, 204);
}

class ThroughHttpProxy : public Traffic {
 protected:
  void SetUp() override {
    tinyproxy_ = FindProgram("tinyproxy");
    if (tinyproxy_.empty()) GTEST_SKIP() << "tinyproxy is not installed";
  }
  uint16_t StartTinyproxy(const std::string& user = "", const std::string& pass = "") {
    uint16_t port = testing::FreePort();
    auto conf = dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "Allow 127.0.0.1\nLogLevel Critical\nLogFile \""
                        << (dir_.path() / "tinyproxy.log").string() << "\"\nDisableViaHeader Yes\n"
                        << (user.empty() ? "" : "BasicAuth " + user + " " + pass + "\n");
    peer_ = std::make_unique<Peer>(std::vector<std::string>{tinyproxy_, "-d", "-c", conf.string()});
    EXPECT_TRUE(testing::WaitListening(port)) << "tinyproxy did not start";
    return port;
  }
  std::string tinyproxy_;
  testing::TempDir dir_;
  std::unique_ptr<Peer> peer_;
};

TEST_F(ThroughHttpProxy, CarriesTrafficAndCountsBytes) {
  uint16_t proxy = StartTinyproxy();
  Start(Document(HttpOutbound("p0", proxy), R"({"network":"tcp","outboundTag":"p0"})"));
  auto r = testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/70000");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.size(), 70000u);
  ExpectCounted("p0", r.sent, r.received);
  auto t = testing::HttpProxyGet(port_, "localhost", origin_.port(), "/generate_204", true);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.status, 204);
  ExpectCounted("p0", r.sent + t.sent, r.received + t.received);
}

TEST_F(ThroughHttpProxy, AuthenticatesWithBasicCredentials) {
  uint16_t proxy = StartTinyproxy("bob", "pw");
  Start(Document(HttpOutbound("p0", proxy, "bob", "pw") + "," + HttpOutbound("p1", proxy),
                 R"({"domain":["full:anon.localhost"],"outboundTag":"p1"},
                    {"network":"tcp","outboundTag":"p0"})"));
  auto r = testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/3");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "xxx");
  ExpectCounted("p0", r.sent, r.received);
  // Without credentials the proxy answers 407, which the HTTP client hears as 502.
  auto refused = testing::HttpProxyGet(port_, "anon.localhost", origin_.port(), "/", true);
  EXPECT_EQ(refused.status, 502);
}

// The observatory over https: the certificate is checked against the trusted store (here a
// file of our own, through SSL_CERT_FILE) and against the probe URL's host.
TEST(HttpsProbe, MeasuresThroughTlsAndChecksTheCertificate) {
  std::string openssl = FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  testing::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  std::string make = openssl + " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost" +
                     " -addext subjectAltName=DNS:localhost -keyout '" + key + "' -out '" + cert +
                     "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  uint16_t port = testing::FreePort();
  Peer server({openssl, "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert",
               cert, "-key", key});
  ASSERT_TRUE(testing::WaitListening(port));
  auto observe = [&](const std::string& host, const std::string& store) {
    ::setenv("SSL_CERT_FILE", store.c_str(), 1);
    auto in = Instance::Start(R"({"outbounds":[{"tag":"p0","protocol":"freedom"}],
        "observatory":{"subjectSelector":["p"],"probeInterval":"100ms",
                       "probeUrl":"https://)" +
                              host + ":" + std::to_string(port) + R"(/"}})");
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(in.ok());
    Observation result;
    WaitFor([&] {
      auto all = (*in)->Observatory();
      if (all.empty()) return false;
      result = all[0];
      return true;
    });
    (void)(*in)->Close();
    return result;
  };
  Observation trusted = observe("localhost", cert);
  EXPECT_TRUE(trusted.alive) << trusted.last_error;
  EXPECT_GT(trusted.delay_ms, 0);
  std::ofstream(dir.path() / "empty.pem") << "";
  Observation untrusted = observe("localhost", (dir.path() / "empty.pem").string());
  EXPECT_FALSE(untrusted.alive);
  EXPECT_TRUE(untrusted.last_error.starts_with("tls handshake: ")) << untrusted.last_error;
  Observation wrong_name = observe("127.0.0.1", cert);
  EXPECT_FALSE(wrong_name.alive);
  EXPECT_TRUE(wrong_name.last_error.starts_with("tls handshake: ")) << wrong_name.last_error;
}

}  // namespace
}  // namespace ombrix::core
