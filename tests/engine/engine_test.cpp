// The in-process engine, the dry run and the child's side of the protocol over the real core.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/json_full.h"
#include "corecfg/corecfg.h"
#include "loopback.h"

namespace ombrix::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing_peers;
using base::Json;

// A local SOCKS inbound on `port` sending everything out through "p0".
std::string LocalConfig(uint16_t port) {
  // The two switches under policy ask for byte counts per outbound in both directions. The traffic
  // test reads them back through the tag "p0", so the tag and the counter names have to agree.
  return Json{
      {"inbounds",
       Json::array(
           {{{"tag", "in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", port}}})},
      {"outbounds", Json::array({{{"tag", "p0"}, {"protocol", "freedom"}}})},
      {"stats", Json::object()},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}}}
      .dump(2);
}

// ListenLoopback binds port 0, so the kernel picks a free port and getsockname reports it. The
// socket is closed at once to let the core bind the same number; nothing reserves it afterwards.
uint16_t FreePort() {
  uint16_t port = 0;
  int fd = ListenLoopback(port);
  close(fd);
  return port;
}

// Valid JSON with a protocol the core does not know. The tests look for the word "warp-drive" in
// the error, so the two must change together.
const char* kBadConfig = R"({"outbounds": [{"tag": "p0", "protocol": "warp-drive"}]})";

TEST(Engine, CountsTrafficThroughTheRunningInstance) {
  Server echo_server(echo);
  uint16_t port = FreePort();
  Engine e;
  EXPECT_FALSE(e.Running());
  // Before any start a sum is 0, not an error.
  EXPECT_EQ(e.Sum({"outbound>>>p0>>>traffic>>>uplink"}), 0);
  ASSERT_TRUE(e.Start(LocalConfig(port)).ok());
  ASSERT_TRUE(e.Running());

  int c = SocksConnect(port, echo_server.port());
  ASSERT_GE(c, 0);
  std::string payload(10000, 'z');
  ASSERT_TRUE(WriteAll(c, payload));
  std::string back(payload.size(), '\0');
  // The echo server reads at most 4096 bytes at a time, so 10000 bytes come back in at least three
  // pieces and must be collected in a loop.
  ASSERT_TRUE(ReadFull(c, back.data(), back.size()));
  close(c);
  EXPECT_EQ(back, payload);

  auto [up, down] = corecfg::TrafficCounters(1);
  int64_t sent = 0, received = 0;
  // The counters may trail the bytes already received, so they are polled up to 200 times at 10
  // ms, about two seconds.
  for (int i = 0; i < 200 && (sent < 10000 || received < 10000); ++i) {
    sent = e.Sum(up);
    received = e.Sum(down);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(sent, 10000);
  EXPECT_GE(received, 10000);
  // No outbound is tagged "p9", so its counter adds nothing and the total stays at the two known
  // ones.
  EXPECT_EQ(e.Sum({up[0], down[0], "outbound>>>p9>>>traffic>>>uplink"}), sent + received);
  EXPECT_EQ(e.Sum({}), 0);
  EXPECT_TRUE(e.Observation().empty());  // no observatory in this document

  // A new start replaces the instance (the old one frees its port).
  ASSERT_TRUE(e.Start(LocalConfig(port)).ok());
  EXPECT_EQ(e.Sum(up), 0);
  EXPECT_TRUE(e.Stop().ok());
  EXPECT_FALSE(e.Running());
  EXPECT_EQ(e.Sum(up), 0);
  EXPECT_TRUE(e.Stop().ok());
}

TEST(Engine, RefusedStartLeavesItStopped) {
  Engine e;
  ASSERT_TRUE(e.Start(LocalConfig(FreePort())).ok());
  // The first start succeeded, so this also shows that a refused configuration takes the earlier
  // instance down instead of leaving it running.
  base::Error err = e.Start(kBadConfig);
  ASSERT_FALSE(err.ok());
  // " > " joins the links of an error chain; its absence shows that only the innermost cause is
  // left.
  EXPECT_EQ(err.text().find(" > "), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("warp-drive"), std::string::npos) << err.text();
  EXPECT_FALSE(e.Running());
}

TEST(Check, DryRun) {
  auto probe = corecfg::Probe({"x", R"({"protocol": "freedom"})"_json}, {});
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(Check(*probe).ok());
  EXPECT_TRUE(Check(LocalConfig(FreePort())).ok());

  base::Error syntax = Check("{\"outbounds\": [");
  EXPECT_FALSE(syntax.ok());
  EXPECT_FALSE(Check("[1, 2]").ok());
  base::Error refused = Check(kBadConfig);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text().find(" > "), std::string::npos) << refused.text();
  EXPECT_NE(refused.text().find("warp-drive"), std::string::npos) << refused.text();
}

TEST(ServeChild, RealCore) {
  // The protocol takes the configuration as a single line, so the indented text is parsed and
  // compacted first.
  std::istringstream in(base::Compact(Json::parse(LocalConfig(FreePort()))) +
                        "\nsum outbound>>>p0>>>traffic>>>uplink,nothing\nobs\nsum \nhello\n");
  std::ostringstream out;
  EXPECT_TRUE(ServeChild(in, out).ok());
  EXPECT_EQ(out.str(),
            "\036OB ok\n\036OB 0\n\036OB null\n\036OB err unknown command\n"
            "\036OB err unknown command\n");

  std::istringstream bad(std::string(kBadConfig) + "\n");
  std::ostringstream refused;
  base::Error err = ServeChild(bad, refused);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(refused.str(), "\036OB err " + err.text() + "\n");
}

}  // namespace
}  // namespace ombrix::engine
