// The builder's document, run by the engine with a local inbound in place of the tunnel:
// traffic reaches an HTTP server through independent SOCKS5, HTTP proxy and shadowsocks servers, the
// counters show the bytes, routes send chosen destinations direct or to block, and the
// automatic choice follows the observatory.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/json_full.h"
#include "core/core.h"
#include "corecfg/corecfg.h"
#include "peers.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using base::Json;
using core::testing::FindProgram;
using core::testing::OriginServer;
using core::testing::Peer;

// Tests `done` before the clock, so a condition that already holds passes whatever the limit. The
// steady clock keeps the limit unaffected by changes of the system time.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Json Proxy(const std::string& protocol, uint16_t port) {
  return {{"protocol", protocol},
          {"settings", {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", port}}})}}}};
}

// Runs three proxy programs on loopback and starts the engine on a document built from them. Tests
// pick a server by its index in servers_: 0 is SOCKS5, 1 the HTTP proxy, 2 shadowsocks. The
// counters and the tags "p0" and "p1" follow that order, so reordering the list changes what the
// tests check.
class BuiltConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string microsocks = FindProgram("microsocks"), tinyproxy = FindProgram("tinyproxy");
    std::string ss_server = FindProgram("ss-server");
    if (microsocks.empty() || tinyproxy.empty() || ss_server.empty()) {
      GTEST_SKIP() << "needs microsocks, tinyproxy and ss-server";
    }
    socks_port_ = core::testing::FreePort();
    socks_ = std::make_unique<Peer>(
        std::vector<std::string>{microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks_port_)});
    http_port_ = core::testing::FreePort();
    auto conf = dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << http_port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                        << "MaxClients 20\nAllow 127.0.0.1\nLogLevel Critical\nLogFile \""
                        << (dir_.path() / "tinyproxy.log").string() << "\"\n";
    http_ = std::make_unique<Peer>(std::vector<std::string>{tinyproxy, "-d", "-c", conf.string()});
    ss_port_ = core::testing::FreePort();
    ss_ = std::make_unique<Peer>(std::vector<std::string>{
        ss_server, "-s", "127.0.0.1", "-p", std::to_string(ss_port_), "-k", "ss-secret", "-m",
        "chacha20-ietf-poly1305"});
    // The programs are launched first and waited for together, so none of them delays the start of
    // the next.
    ASSERT_TRUE(core::testing::WaitListening(socks_port_));
    ASSERT_TRUE(core::testing::WaitListening(http_port_));
    ASSERT_TRUE(core::testing::WaitListening(ss_port_));
    // The account API writes a shadowsocks server in the single-server form.
    Json shadowsocks = {{"protocol", "shadowsocks"},
                        {"settings",
                         {{"address", "127.0.0.1"},
                          {"port", ss_port_},
                          {"method", "chacha20-ietf-poly1305"},
                          {"password", "ss-secret"}}},
                        {"streamSettings", {{"network", "tcp"}, {"security", "none"}}}};
    servers_ = {{"🇩🇪 socks", Proxy("socks", socks_port_)},
                {"🇳🇱 http", Proxy("http", http_port_)},
                {"🇫🇮 shadowsocks", shadowsocks}};
  }
  void TearDown() override {
    // Also runs after a skipped SetUp or a failed Start, and after a test that closed and reset
    // the instance itself, so there may be nothing to close.
    if (instance_) {
      EXPECT_TRUE(instance_->Close().ok());
    }
  }

  // Builds the document, swaps in a local inbound (and, when asked, a quick observatory
  // against the test's own server) and starts it.
  void Start(const corecfg::Options& options, bool quick_observatory = false) {
    auto built = corecfg::Build(servers_, options);
    ASSERT_TRUE(built.ok()) << built.error();
    // Checks the builder's own output, before the edits below change it.
    ASSERT_TRUE(core::Check(*built).ok());
    Json doc = *base::ParseJson(*built);
    // Port 0 leaves the choice of a free port to the system; InboundPort reads it back once the
    // engine runs.
    doc["inbounds"] = Json::array(
        {{{"tag", "local"}, {"protocol", "mixed"}, {"listen", "127.0.0.1"}, {"port", 0}}});
    if (quick_observatory) {
      doc["observatory"]["probeUrl"] =
          "http://localhost:" + std::to_string(origin_.port()) + "/generate_204";
      // Short enough for a server's change of state to show well within WaitFor's five seconds.
      doc["observatory"]["probeInterval"] = "100ms";
    } else {
      // With no probes running, the servers carry just the test's own requests, as the exact
      // counts and zeros expected below require.
      doc.erase("observatory");
    }
    auto in = core::Instance::Start(doc.dump());
    ASSERT_TRUE(in.ok()) << in.error();
    instance_ = std::move(*in);
    port_ = instance_->InboundPort("local").value_or(0);
    ASSERT_NE(port_, 0);
  }
  // Bytes up and down through one server; a counter that is not there counts as zero.
  int64_t Counted(int server) {
    auto [up, down] = corecfg::TrafficCounters(int(servers_.size()));
    return instance_->Counter(up[size_t(server)]).value_or(0) +
           instance_->Counter(down[size_t(server)]).value_or(0);
  }

  // Members are destroyed in reverse order: the engine first, then the proxies it talks to, then
  // the origin server, and last the folder with tinyproxy's configuration and log.
  core::testing::TempDir dir_;
  OriginServer origin_;
  uint16_t socks_port_ = 0, http_port_ = 0, ss_port_ = 0;
  std::unique_ptr<Peer> socks_, http_, ss_;
  std::vector<corecfg::Server> servers_;
  std::unique_ptr<core::Instance> instance_;
  uint16_t port_ = 0;
};

TEST_F(BuiltConfig, SelectedServersCarryTrafficAndCountIt) {
  for (int chosen : {0, 1, 2}) {
    corecfg::Options o;
    o.selected = servers_[size_t(chosen)].name;
    Start(o);
    auto r = core::testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/5000");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 5000u);
    auto [up, down] = corecfg::TrafficCounters(int(servers_.size()));
    // Waits because the counters may settle after the client already has its answer.
    EXPECT_TRUE(WaitFor([&] {
      return instance_->Counter(up[size_t(chosen)]).value_or(0) == r.sent &&
             instance_->Counter(down[size_t(chosen)]).value_or(0) == r.received;
    })) << "server "
        << chosen;
    for (int other = 0; other < int(servers_.size()); ++other) {
      if (other != chosen) {
        EXPECT_EQ(Counted(other), 0) << "server " << other;
      }
    }
    // Closed and reset here so that the next round starts a new engine and TearDown does not close
    // this one again.
    EXPECT_TRUE(instance_->Close().ok());
    instance_.reset();
  }
}

TEST_F(BuiltConfig, RoutesSendChosenDestinationsDirectOrToBlock) {
  corecfg::Options o;
  o.selected = servers_[0].name;
  // The selected server is a working one, so a rule that failed to match would show up as bytes on
  // its counters. The block rule can match by name or by address, and each way is tried below.
  o.routes = {{{"full:localhost"}, {}, {}, corecfg::Action::kDirect},
              {{"keyword:blocked"}, {"192.0.2.0/24"}, {}, corecfg::Action::kBlock}};
  Start(o);
  auto direct = core::testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/100");
  ASSERT_TRUE(direct.ok) << direct.error;
  EXPECT_EQ(direct.status, 200);
  // Private networks always go direct.
  auto literal = core::testing::SocksGet(port_, "127.0.0.1", origin_.port(), "/bytes/100");
  ASSERT_TRUE(literal.ok) << literal.error;
  EXPECT_EQ(Counted(0), 0);
  // In SOCKS5, reply code 2 means the ruleset does not allow the connection.
  EXPECT_EQ(core::testing::SocksConnectCode(port_, "ads.blocked.example", 80), 2);
  EXPECT_EQ(core::testing::SocksConnectCode(port_, "192.0.2.7", 80), 2);
  // Just the two direct fetches; the blocked attempts never got here.
  EXPECT_EQ(origin_.requests(), 2);
}

TEST_F(BuiltConfig, AutomaticChoiceFollowsTheObservatory) {
  corecfg::Options o;
  // No server is selected, which leaves the choice to the observatory's results, with the HTTP
  // proxy as fallback.
  o.fallback = servers_[1].name;
  Start(o, /*quick_observatory=*/true);
  // False for a tag with no result yet, whichever state is wanted, so waiting for "p1" to be down
  // needs an actual measurement.
  auto alive = [&](const std::string& tag, bool want) {
    for (const auto& h : instance_->Observatory()) {
      if (h.tag == tag) return h.alive == want;
    }
    return false;
  };
  // Both must be seen alive first: the later wait then shows a real change in "p1", and "p0" is
  // there to take over.
  ASSERT_TRUE(WaitFor([&] { return alive("p0", true) && alive("p1", true); }));
  // The fallback server goes down: a measured one (socks or shadowsocks, whichever answered
  // faster) carries the traffic, not the fallback.
  http_->Stop();
  ASSERT_TRUE(WaitFor([&] { return alive("p1", false); }));
  auto measured = [&] { return Counted(0) + Counted(2); };
  int64_t before = measured();
  int64_t fallback_before = Counted(1);
  auto r = core::testing::SocksGet(port_, "localhost", origin_.port(), "/bytes/100");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  // At least, not exactly: probes keep running and may add bytes of their own.
  EXPECT_TRUE(WaitFor([&] { return measured() >= before + r.sent + r.received; }));
  EXPECT_EQ(Counted(1), fallback_before);
}

}  // namespace
}  // namespace ombrix
