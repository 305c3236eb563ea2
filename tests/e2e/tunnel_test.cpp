// The whole machine's traffic through the tunnel, with the real service and core in network
// namespaces the test builds: "client" (the service, its core and the tunnel; a veth default
// route to "internet" and a second veth for a move of the default route), "internet" (nginx
// over HTTP and HTTPS, dnsmasq, a DNS-over-HTTPS responder at 1.1.1.1, and the way on to
// "server") and "server" (the account's proxy: microsocks, dante or ss-server). The fake
// account API listens in "client" where the build expects it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "daemon/state.h"
#include "doh_responder.h"
#include "fake_account.h"
#include "peers.h"
#include "shell.h"
#include "temp_dir.h"

extern char** environ;

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kToken[] = "e2e-access-token";

using testing::Output;
using testing::Shell;

std::string Read(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r.ok() ? *r : std::string();
}

// Polls `done` every 20 ms until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

// A program in the background, its output in a file; ended (and waited for) with its object.
class Background {
 public:
  Background(const std::string& command, const fs::path& log) {
    std::string line = "exec " + command + " >>" + log.string() + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Background() { Stop(SIGTERM); }
  pid_t pid() const { return pid_; }
  // Sends `sig` and waits for the exit; the exit status.
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// While it lives, the calling thread is in the network namespace `name`; sockets and threads
// made meanwhile stay there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name)
      : old_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (entered_) (void)::setns(old_, CLONE_NEWNET);
    if (old_ >= 0) ::close(old_);
  }
  bool ok() const { return entered_; }

 private:
  int old_;
  bool entered_ = false;
};

// The account's proxy in "server" at 192.0.2.2: how to start it and the outbound the account
// API delivers for it.
struct Proxy {
  std::string program;
  uint16_t port;
  // The command line, given the test's folder (for a configuration file it writes there).
  std::function<std::string(const fs::path&)> command;
  std::string outbound;
};

constexpr char kSocksOutbound[] = R"({"tag": "proxy", "protocol": "socks",
    "settings": {"servers": [{"address": "192.0.2.2", "port": 1080}]}})";

Proxy Microsocks() {
  return {"microsocks", 1080, [](const fs::path&) { return "microsocks -i 192.0.2.2 -p 1080"; },
          kSocksOutbound};
}

// dante, which also relays UDP (UDP ASSOCIATE).
Proxy Dante() {
  return {"danted", 1080,
          [](const fs::path& dir) {
            fs::path conf = dir / "danted.conf";
            std::ofstream(conf) << "logoutput: stderr\n"
                                   "internal: 192.0.2.2 port = 1080\nexternal: 192.0.2.2\n"
                                   "socksmethod: none\nclientmethod: none\n"
                                   "user.privileged: root\nuser.unprivileged: nobody\n"
                                   "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                   "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                                   " command: connect udpassociate udpreply\n log: connect\n}\n";
            return "danted -d 1 -N 1 -f " + conf.string() + " -p " + (dir / "danted.pid").string();
          },
          kSocksOutbound};
}

// shadowsocks-libev's server, an encrypted proxy.
Proxy Shadowsocks() {
  return {"ss-server", 8388,
          [](const fs::path& dir) {
            fs::path conf = dir / "ss.json";
            std::ofstream(conf) << R"({"server": "192.0.2.2", "server_port": 8388,
                "password": "e2e-shadowsocks-secret", "method": "chacha20-ietf-poly1305",
                "mode": "tcp_and_udp", "timeout": 60})";
            return "ss-server -v -c " + conf.string();
          },
          R"({"tag": "proxy", "protocol": "shadowsocks",
              "settings": {"servers": [{"address": "192.0.2.2", "port": 8388,
                "method": "chacha20-ietf-poly1305", "password": "e2e-shadowsocks-secret"}]}})"};
}

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    for (const std::string& tool : {std::string("nginx"), std::string("dnsmasq"),
                                    std::string("curl"), std::string("openssl"), proxy_.program}) {
      if (!Shell("command -v " + tool)) GTEST_SKIP() << "needs " << tool;
    }
    std::string id = std::to_string(::getpid());
    client_ = "ombrix-e2e-c-" + id;
    internet_ = "ombrix-e2e-i-" + id;
    server_ = "ombrix-e2e-s-" + id;
    for (const auto& ns : {client_, internet_, server_}) {
      ASSERT_TRUE(Shell("ip netns add " + ns));
      made_.push_back(ns);
      ASSERT_TRUE(Shell(In(ns) + "ip link set lo up"));
    }
    BuildNetwork();
    StartPeers();
    // The fake account API on the client's own loopback, at the address this build expects.
    old_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    api_ = std::make_unique<testing::FakeAccountAPI>(
        [](const std::string& token) { return token == kToken; }, 9);
    api_->SetAccess(true);
    api_->SetConfigs(R"([{"remarks": "Прокси", "outbounds": [)" + proxy_.outbound + "]}]");
    SeedSignedInState();
    before_ = Snapshot();
    StartService();
  }

  void TearDown() override {
    service_.reset();
    api_.reset();
    echoes_.clear();
    doh_.reset();
    if (old_ns_ >= 0) {
      (void)::setns(old_ns_, CLONE_NEWNET);
      ::close(old_ns_);
    }
    peers_.clear();
    for (const auto& ns : made_) (void)Shell("ip netns del " + ns);
    std::error_code ec;
    if (!client_.empty()) fs::remove_all("/etc/netns/" + client_, ec);
  }

  static std::string In(const std::string& ns) { return "ip netns exec " + ns + " "; }

  void BuildNetwork() {
    // Veths are made inside their namespaces, so their names never meet other tests' links.
    auto veth = [&](const std::string& a, const std::string& an, const std::string& b,
                    const std::string& bn) {
      return "ip link add " + a + " netns " + an + " type veth peer name " + b + " netns " + bn;
    };
    std::string c = In(client_), i = In(internet_), s = In(server_);
    for (const std::string& step : {
             // Link-local addresses ready at once, so the "before" picture is final.
             c + "sysctl -qw net.ipv6.conf.default.accept_dad=0",
             veth("c0", client_, "i0", internet_),
             veth("c1", client_, "i1", internet_),
             veth("s0", server_, "i2", internet_),
             i + "sysctl -qw net.ipv4.ip_forward=1",
             i + "ip addr add 198.51.100.1/24 dev i0",
             i + "ip addr add 203.0.113.1/24 dev i1",
             i + "ip addr add 192.0.2.1/24 dev i2",
             i + "ip addr add 2001:db8:1::1/64 dev i0 nodad",
             // The site lies beyond the client's own networks, where only a default route goes.
             i + "ip addr add 198.18.0.1/32 dev lo",
             i + "ip addr add 2001:db8:ff::1/128 dev lo",
             // The first public DNS-over-HTTPS resolver the core knows.
             i + "ip addr add 1.1.1.1/32 dev lo",
             i + "sysctl -qw net.ipv6.conf.all.forwarding=1",
             s + "ip addr add 192.0.2.2/24 dev s0",
             c + "ip addr add 198.51.100.2/24 dev c0",
             c + "ip addr add 203.0.113.2/24 dev c1",
             c + "ip addr add 2001:db8:1::2/64 dev c0 nodad",
             i + "ip link set i0 up",
             i + "ip link set i1 up",
             i + "ip link set i2 up",
             s + "ip link set s0 up",
             c + "ip link set c0 up",
             c + "ip link set c1 up",
             s + "ip route add default via 192.0.2.1",
             c + "ip route add default via 198.51.100.1 dev c0 metric 100",
             c + "ip -6 route add default via 2001:db8:1::1 dev c0",
         }) {
      ASSERT_TRUE(Shell(step)) << step;
    }
    // The service's interface query wants the link operationally up.
    ASSERT_TRUE(Eventually([&] {
      return Output(c + "ip -o link show dev c0").find(" state UP ") != std::string::npos &&
             Output(c + "ip -o link show dev c1").find(" state UP ") != std::string::npos;
    }));
    // `ip netns exec` puts this file over /etc/resolv.conf for every program it runs there.
    fs::create_directories("/etc/netns/" + client_);
    ASSERT_TRUE(base::WriteFileAtomic(ResolvConf(), "nameserver 198.51.100.1\n", 0644).ok());
  }

  fs::path ResolvConf() const { return "/etc/netns/" + client_ + "/resolv.conf"; }

  void StartPeers() {
    fs::path d = tmp_.path();
    ASSERT_TRUE(
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=site.e2e "
              "-addext subjectAltName=DNS:site.e2e,DNS:direct.e2e,DNS:block.e2e -keyout " +
              (d / "key.pem").string() + " -out " + (d / "cert.pem").string()));
    fs::create_directories(d / "www");
    std::ofstream(d / "www" / "index.html") << "hello from the internet\n";
    std::ofstream(d / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << (d / "nginx.pid").string()
        << "; error_log " << (d / "nginx.err").string() << ";\n"
        << "events { worker_connections 256; }\n"
        << "http { log_format seen '$remote_addr $scheme $host';\n"
        << "  access_log " << (d / "access.log").string() << " seen;\n"
        << "  client_body_temp_path " << d.string() << "; proxy_temp_path " << d.string()
        << "; fastcgi_temp_path " << d.string() << "; uwsgi_temp_path " << d.string()
        << "; scgi_temp_path " << d.string() << ";\n"
        << "  server { listen 198.18.0.1:80; listen [2001:db8:ff::1]:80; listen 198.18.0.1:443 "
           "ssl;\n"
        << "    ssl_certificate " << (d / "cert.pem").string() << "; ssl_certificate_key "
        << (d / "key.pem").string() << "; root " << (d / "www").string() << "; } }\n";
    peers_.push_back(std::make_unique<Background>(In(internet_) + "nginx -c " +
                                                      (d / "nginx.conf").string() + " -e " +
                                                      (d / "nginx.err").string(),
                                                  d / "nginx.out"));
    peers_.push_back(std::make_unique<Background>(
        In(internet_) +
            "dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address=198.51.100.1 "
            "--listen-address=203.0.113.1 --address=/e2e/198.18.0.1 --log-queries "
            "--log-facility=- --pid-file=" +
            (d / "dnsmasq.pid").string(),
        d / "dnsmasq.log"));
    peers_.push_back(std::make_unique<Background>(In(server_) + proxy_.command(d), ProxyLog()));
    {
      InNamespace internet(internet_);
      ASSERT_TRUE(internet.ok());
      doh_ = std::make_unique<core::testing::DohResponder>(d, "1.1.1.1", 443,
                                                           core::testing::Ipv4("198.51.100.1", 53));
      ASSERT_TRUE(doh_->ok());
    }
    std::string i = In(internet_);
    std::string listening = In(server_) + "ss -Htln sport = :" + std::to_string(proxy_.port);
    ASSERT_TRUE(Eventually([&] {
      return Shell(i + "curl -sf -o /dev/null http://198.18.0.1/") && !Output(listening).empty();
    })) << Read(d / "nginx.err")
        << Read(ProxyLog());
    // What the tests look for comes after this.
    ASSERT_TRUE(Shell("truncate -s 0 " + (d / "access.log").string() + " " + ProxyLog().string()));
  }

  fs::path ProxyLog() const { return tmp_.path() / "proxy.log"; }

  // A UDP echo at 198.18.0.1:port in "internet".
  core::testing::UdpEcho& Echo(uint16_t port) {
    InNamespace internet(internet_);
    EXPECT_TRUE(internet.ok());
    echoes_.push_back(std::make_unique<core::testing::UdpEcho>("198.18.0.1", port));
    EXPECT_TRUE(echoes_.back()->ok());
    return *echoes_.back();
  }

  void SeedSignedInState() {
    fs::path state = tmp_.path() / "state";
    fs::create_directories(state);
    daemon::Sealer sealer(tmp_.path() / "seal.key");
    daemon::Persisted p;
    auth::Tokens t;
    t.access_token = kToken;
    t.refresh_token = "e2e-refresh";
    t.expiry = base::Time::Now().Add(std::chrono::hours(24));
    t.email = "e2e@example.org";
    t.subject = "e2e";
    ASSERT_TRUE(p.SetSession(sealer, t).ok());
    ASSERT_TRUE(daemon::Store(state / "state.json").Save(p).ok());
  }

  std::string Env() const {
    return "OMBRIX_CONNECT_STATE=" + (tmp_.path() / "state").string() +
           " OMBRIX_CONNECT_PIPE=" + Socket() +
           " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (tmp_.path() / "no-bus").string() + " ";
  }
  std::string Socket() const { return (tmp_.path() / "ombrixd.sock").string(); }
  std::string Log() const { return Read(tmp_.path() / "ombrixd.log"); }

  // The service in the client namespace, trusting the fake account API's certificate.
  void StartService() {
    fs::remove(Socket());
    // The system's trusted certificates: the account API's and the DNS-over-HTTPS resolver's.
    fs::path trusted = tmp_.path() / "trusted.pem";
    ASSERT_TRUE(
        base::WriteFileAtomic(trusted, Read(api_->CAFile()) + Read(doh_->cert()), 0644).ok());
    std::string inner = "mount --bind " + trusted.string() +
                        " /etc/ssl/certs/ca-certificates.crt && exec env " + Env() +
                        OMBRIX_E2E_OMBRIXD " -debug";
    service_ = std::make_unique<Background>(In(client_) + "sh -c '" + inner + "'",
                                            tmp_.path() / "ombrixd.log");
    ASSERT_TRUE(Eventually([&] { return fs::exists(Socket()); })) << Log();
  }

  std::string Connect(const std::string& args) {
    return Output("env " + Env() + OMBRIX_E2E_CONNECT " " + args);
  }
  // The status record without its spaces.
  std::string Status() {
    std::string s = Output("curl -s --unix-socket " + Socket() + " http://ombrixd/v1/status");
    std::erase(s, ' ');
    return s;
  }
  bool Connected() { return Status().find("\"state\":\"connected\"") != std::string::npos; }
  // A number field of the status; -1 when it is not there.
  long StatusNumber(const std::string& name) {
    std::string s = Status();
    size_t at = s.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + name.size() + 3);
  }

  // curl in the client namespace, with names answered as dnsmasq would answer them.
  std::string Curl(const std::string& url, const std::string& extra = "") {
    return Output(In(client_) + "curl -sS --max-time 5 --cacert " +
                  (tmp_.path() / "cert.pem").string() +
                  " --resolve site.e2e:80:198.18.0.1 --resolve site.e2e:443:198.18.0.1"
                  " --resolve direct.e2e:80:198.18.0.1 --resolve direct.e2e:443:198.18.0.1"
                  " --resolve block.e2e:80:198.18.0.1 --resolve block.e2e:443:198.18.0.1 " +
                  extra + " " + url);
  }
  // curl in the client namespace, asking the system's resolver for the name.
  std::string CurlByName(const std::string& url) {
    return Output(In(client_) + "curl -sS --max-time 5 --cacert " +
                  (tmp_.path() / "cert.pem").string() + " " + url);
  }
  // The queries dnsmasq answered, one a line: "query[A] direct.e2e from 198.51.100.2".
  std::string Queries() { return Read(tmp_.path() / "dnsmasq.log"); }

  // The lines nginx logged, one a request: "<client address> <scheme> <host>".
  std::vector<std::string> Visits() {
    std::vector<std::string> lines;
    std::istringstream in(Read(tmp_.path() / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Fetches the page at `url` and answers the line nginx logged for it, which nginx writes
  // after its answer; what curl said when the page did not come.
  std::string Visit(const std::string& url) {
    size_t seen = Visits().size();
    std::string page = Curl(url);
    if (page != "hello from the internet\n") return page;
    std::vector<std::string> lines;
    if (!Eventually([&] { return (lines = Visits()).size() > seen; }, 5s)) return "<not logged>";
    return lines[seen];
  }

  // The client's addresses, routes and resolver, as text.
  std::string Snapshot() {
    std::string c = In(client_);
    // Naming a veth's peer namespace makes `ip` look at every namespace on the machine, and
    // one that another test is making or removing just then fails the lookup; the links
    // themselves are what matter here, so the peer's namespace is left out.
    std::string links = c + "ip -o link show 2>/dev/null | sed -E 's/ link-netns(id)? [^ ]+//'";
    return Output(c + "ip -o addr show") + Output(c + "ip route show table all") +
           Output(c + "ip -6 route show table all") + Output(links) + Read(ResolvConf());
  }

  // Whether the site is routed into the tunnel.
  bool TunnelRoutes() {
    return Output(In(client_) + "ip route get 198.18.0.1").find("dev ombrix-connect") !=
           std::string::npos;
  }

  void Up() {
    std::string out = Connect("up");
    ASSERT_TRUE(Eventually([&] { return Connected(); })) << out << Log();
  }

  // The core child of the service.
  pid_t CorePid() {
    std::string kids = Output("cat /proc/" + std::to_string(ServicePid()) + "/task/*/children");
    for (std::istringstream in(kids); in;) {
      pid_t pid = 0;
      if (!(in >> pid)) break;
      if (Read("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("core\0", 5)) !=
          std::string::npos) {
        return pid;
      }
    }
    return -1;
  }
  // The service itself: `ip netns exec` and the shell hand over to it with exec.
  pid_t ServicePid() { return service_ ? service_->pid() : -1; }

  Proxy proxy_ = Microsocks();
  testing::TempDir tmp_{"ombrix-e2e"};
  std::string client_, internet_, server_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<Background>> peers_;
  std::unique_ptr<testing::FakeAccountAPI> api_;
  std::unique_ptr<Background> service_;
  std::unique_ptr<core::testing::DohResponder> doh_;
  std::vector<std::unique_ptr<core::testing::UdpEcho>> echoes_;
  int old_ns_ = -1;
  std::string before_;
};

TEST_F(Tunnel, TrafficGoesThroughTheProxyAndDisconnectPutsEverythingBack) {
  Up();
  EXPECT_NE(Output(In(client_) + "ip route get 198.18.0.1").find("dev ombrix-connect"),
            std::string::npos);
  EXPECT_NE(Read(ResolvConf()).find("nameserver 172.19.0.2"), std::string::npos);

  EXPECT_EQ(Visit("http://site.e2e/"), "192.0.2.2 http site.e2e")
      << "nginx saw the proxy, not the client";
  EXPECT_EQ(Visit("https://site.e2e/"), "192.0.2.2 https site.e2e");
  // The core's own connection to the proxy left by the veth, from the client's address there.
  std::string socks = Read(ProxyLog());
  EXPECT_NE(socks.find("198.51.100.2"), std::string::npos) << socks;
  EXPECT_NE(socks.find("198.18.0.1"), std::string::npos) << socks;
  // The sample after a second shows the bytes.
  ASSERT_TRUE(Eventually([&] { return StatusNumber("down") > 0 && StatusNumber("up") > 0; }))
      << Status();

  // IPv6 enters the tunnel and ends there.
  size_t seen = Visits().size();
  EXPECT_EQ(Curl("http://[2001:db8:ff::1]/", "--max-time 2").rfind("<failed>", 0), 0u);

  EXPECT_EQ(Visits().size(), seen) << "nothing reached the site";

  std::string down = Connect("down");
  ASSERT_TRUE(Eventually([&] { return !Connected(); })) << down;
  EXPECT_EQ(Snapshot(), before_);
  EXPECT_EQ(Visit("http://site.e2e/"), "198.51.100.2 http site.e2e") << "straight out again";
}

TEST_F(Tunnel, WithoutADefaultRouteConnectFailsAsANetworkProblemAndTouchesNothing) {
  ASSERT_TRUE(Shell(In(client_) + "ip route del default"));
  std::string before = Snapshot();
  std::string out = Connect("up");
  EXPECT_NE(out.find("Не удалось настроить сеть: компьютер не подключён к сети"), std::string::npos)
      << out;
  EXPECT_NE(Status().find("\"error_code\":\"network\""), std::string::npos) << Status();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(Tunnel, DomainRulesSendDirectByNameAndBlock) {
  ASSERT_TRUE(Shell("env " + Env() + OMBRIX_E2E_CONNECT " rules add domain direct.e2e direct"))
      << Connect("rules");
  ASSERT_TRUE(Shell("env " + Env() + OMBRIX_E2E_CONNECT " rules add domain block.e2e block"));
  Up();
  // By SNI over HTTPS and by Host over HTTP; the client asked by address.
  EXPECT_EQ(Visit("https://direct.e2e/"), "198.51.100.2 https direct.e2e");
  EXPECT_EQ(Visit("http://direct.e2e/"), "198.51.100.2 http direct.e2e");
  EXPECT_EQ(Visit("http://site.e2e/"), "192.0.2.2 http site.e2e");

  // Names asked through the tunnel: a direct name is resolved by the system's server
  // (dnsmasq), straight out from the client's address; then the page comes by that address.
  std::string hosts = Output(In(client_) + "getent ahostsv4 direct.e2e");
  EXPECT_EQ(hosts.rfind("198.18.0.1 ", 0), 0u) << hosts << Log();
  EXPECT_NE(Queries().find("query[A] direct.e2e from 198.51.100.2"), std::string::npos)
      << Queries();
  size_t seen = Visits().size();
  EXPECT_EQ(CurlByName("https://direct.e2e/"), "hello from the internet\n");
  ASSERT_TRUE(Eventually([&] { return Visits().size() > seen; }));
  EXPECT_EQ(Visits()[seen], "198.51.100.2 https direct.e2e");

  seen = Visits().size();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Curl("https://block.e2e/").rfind("<failed>", 0), 0u);
  EXPECT_EQ(Curl("http://block.e2e/").rfind("<failed>", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "refused, not left to time out";
  EXPECT_EQ(Visits().size(), seen) << "nothing reached the site";
}

TEST_F(Tunnel, AKilledCoreIsStartedAgain) {
  Up();
  pid_t core = CorePid();
  ASSERT_GT(core, 0);
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] { return Log().find("the core exited, reconnecting") != std::string::npos; }, 3s));
  // Until the new core's interface is configured, traffic goes straight out.
  ASSERT_TRUE(Eventually(
      [&] {
        pid_t now = CorePid();
        return now > 0 && now != core && TunnelRoutes();
      },
      5s))
      << Log();
  EXPECT_EQ(Visit("http://site.e2e/"), "192.0.2.2 http site.e2e");
  EXPECT_TRUE(Connected());
}

TEST_F(Tunnel, AMovedDefaultRouteReconnectsThroughTheNewInterface) {
  Up();
  ASSERT_TRUE(Shell(In(client_) + "ip route add default via 203.0.113.1 dev c1 metric 50"));
  ASSERT_TRUE(Eventually([&] {
    return Log().find("msg=\"network changed, reconnecting\" interface=c1") != std::string::npos;
  })) << Log();
  ASSERT_TRUE(Eventually([&] {
    std::string log = Log();
    size_t connected = log.find("msg=connected", log.find("network changed"));
    return connected != std::string::npos &&
           log.find("interface=c1", connected) != std::string::npos && TunnelRoutes();
  })) << Log();
  EXPECT_EQ(Visit("http://site.e2e/"), "192.0.2.2 http site.e2e");
  EXPECT_NE(Read(ProxyLog()).find("203.0.113.2"), std::string::npos)
      << "the proxy is reached through the new interface";
}

TEST_F(Tunnel, AStoppedOrKilledServiceLeavesTheNetworkAsItWas) {
  Up();
  EXPECT_EQ(service_->Stop(SIGTERM), 0) << Log();
  EXPECT_EQ(Snapshot(), before_) << "after a stop";

  StartService();  // resumes the connection
  ASSERT_TRUE(Eventually([&] { return Connected(); })) << Log();
  ASSERT_NE(Snapshot(), before_);
  service_->Stop(SIGKILL);
  // The core ends with its service, and the interface with the core.
  ASSERT_TRUE(Eventually([&] {
    return Output(In(client_) + "ip -o link show").find("ombrix-connect") == std::string::npos;
  })) << Output(In(client_) + "ip -o link show");
  EXPECT_NE(Read(ResolvConf()).find("nameserver 172.19.0.2"), std::string::npos)
      << "a crash leaves the resolver as the service set it";

  // The next start puts the resolver back before anything else; it would resume the
  // connection, so the record is told not to.
  fs::path state = tmp_.path() / "state" / "state.json";
  std::string record = Read(state);
  size_t flag = record.find("\"was_connected\": true");
  ASSERT_NE(flag, std::string::npos) << record;
  record.replace(flag, std::string("\"was_connected\": true").size(), "\"was_connected\": false");
  ASSERT_TRUE(base::WriteFileAtomic(state, record, 0600).ok());
  StartService();
  EXPECT_EQ(Snapshot(), before_) << "after a kill and a start\n" << Log();
}

// With "direct" for everything else, a proxied name is asked over HTTPS at the public
// resolver, through the proxy; a direct name is asked at the system's server, straight out.
TEST_F(Tunnel, ProxiedNamesAreAskedOverHttpsThroughTheProxy) {
  ASSERT_TRUE(Shell("env " + Env() + OMBRIX_E2E_CONNECT " rules add domain site.e2e proxy"))
      << Connect("rules");
  ASSERT_TRUE(Shell("env " + Env() + OMBRIX_E2E_CONNECT " rules default direct"));
  Up();
  std::string hosts = Output(In(client_) + "getent ahostsv4 site.e2e");
  EXPECT_EQ(hosts.rfind("198.18.0.1 ", 0), 0u) << hosts << Log();
  std::vector<std::string> asked = doh_->Asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "192.0.2.2 site.e2e"), asked.end())
      << ::testing::PrintToString(asked);
  EXPECT_EQ(Queries().find("site.e2e from 198.51.100.2"), std::string::npos)
      << "the proxied name was asked in the clear\n"
      << Queries();

  hosts = Output(In(client_) + "getent ahostsv4 direct.e2e");
  EXPECT_EQ(hosts.rfind("198.18.0.1 ", 0), 0u) << hosts;
  EXPECT_NE(Queries().find("query[A] direct.e2e from 198.51.100.2"), std::string::npos)
      << Queries();
  for (const auto& line : doh_->Asked()) EXPECT_EQ(line.find("direct.e2e"), std::string::npos);
  // The same over TCP, as resolvers ask when an answer is too long for a datagram.
  hosts = Output("env RES_OPTIONS=use-vc " + In(client_) + "getent ahostsv4 tcp.e2e");
  EXPECT_EQ(hosts.rfind("198.18.0.1 ", 0), 0u) << hosts << Log();
  EXPECT_NE(Queries().find("query[A] tcp.e2e from 198.51.100.2"), std::string::npos) << Queries();

  // Each page comes the way its name says, asked for by name.
  for (auto [url, seen] : {std::pair{"http://site.e2e/", "192.0.2.2 http site.e2e"},
                           std::pair{"http://direct.e2e/", "198.51.100.2 http direct.e2e"}}) {
    size_t before = Visits().size();
    EXPECT_EQ(CurlByName(url), "hello from the internet\n") << url;
    ASSERT_TRUE(Eventually([&] { return Visits().size() > before; })) << url;
    EXPECT_EQ(Visits()[before], seen);
  }
}

// A UDP exchange from "client" with 198.18.0.1:port: the reply, "<refused>" when the port is
// unreachable, "<none>" when nothing came back within five seconds. The datagram is sent
// again every half second, since UDP may drop one.
std::string UdpExchange(uint16_t port, const std::string& datagram) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
  std::string result = "<none>";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    for (int attempt = 0; attempt < 10 && result == "<none>"; ++attempt) {
      (void)::send(fd, datagram.data(), datagram.size(), 0);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) continue;
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 0) result.assign(buf, size_t(n));
      if (n < 0 && errno == ECONNREFUSED) result = "<refused>";
    }
  }
  ::close(fd);
  return result;
}

class TunnelThroughDante : public Tunnel {
 protected:
  TunnelThroughDante() { proxy_ = Dante(); }
};

// UDP goes through the proxy's UDP relay, except to port 443 (QUIC), which is refused at once
// so that browsers use TCP.
TEST_F(TunnelThroughDante, UdpGoesThroughTheProxyAndQuicIsRefused) {
  auto& echo = Echo(7);
  auto& quic = Echo(443);
  Up();
  EXPECT_EQ(UdpExchange(7, "ping"), "ping") << Read(ProxyLog()) << Log();
  std::vector<std::string> senders = echo.Senders();
  ASSERT_FALSE(senders.empty());
  for (const auto& s : senders) EXPECT_EQ(s, "192.0.2.2") << "the echo saw the proxy";

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UdpExchange(443, "quic"), "<refused>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "refused, not left to time out";
  EXPECT_TRUE(quic.Senders().empty());

  EXPECT_EQ(Visit("http://site.e2e/"), "192.0.2.2 http site.e2e");
}

class TunnelThroughShadowsocks : public Tunnel {
 protected:
  TunnelThroughShadowsocks() { proxy_ = Shadowsocks(); }
};

TEST_F(TunnelThroughShadowsocks, TrafficGoesThroughTheEncryptedProxy) {
  Up();
  EXPECT_EQ(Visit("http://site.e2e/"), "192.0.2.2 http site.e2e") << Read(ProxyLog());
  EXPECT_EQ(Visit("https://site.e2e/"), "192.0.2.2 https site.e2e");
  std::string log = Read(ProxyLog());
  EXPECT_NE(log.find("connect to 198.18.0.1:80"), std::string::npos) << log;
  EXPECT_NE(log.find("connect to 198.18.0.1:443"), std::string::npos) << log;
  ASSERT_TRUE(Eventually([&] { return StatusNumber("down") > 0 && StatusNumber("up") > 0; }))
      << Status();
}

}  // namespace
}  // namespace ombrix
