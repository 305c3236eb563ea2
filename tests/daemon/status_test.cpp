// The status record's assembly from the daemon's figures: the active server, what is shown
// only while connected, and the long-poll's limit.
#include <gtest/gtest.h>

#include <future>

#include "daemon/status_answers.h"
#include "http_client.h"
#include "ipc/transport.h"
#include "world.h"

namespace ombrix::daemon {

namespace {

using namespace std::chrono_literals;
using H = engine::Health;

class StatusTest : public World {
 protected:
  // Signed in with three servers, "a", "b" and "c"; the loop runs on the manual clock.
  void SetUp() override {
    api_.SetConfigs(R"([
      {"remarks": "a", "outbounds": [{"tag": "proxy", "protocol": "socks",
        "settings": {"servers": [{"address": "192.0.2.1", "port": 1080}]}}]},
      {"remarks": "b", "outbounds": [{"tag": "proxy", "protocol": "socks",
        "settings": {"servers": [{"address": "192.0.2.2", "port": 1080}]}}]},
      {"remarks": "c", "outbounds": [{"tag": "proxy", "protocol": "socks",
        "settings": {"servers": [{"address": "192.0.2.3", "port": 1080}]}}]}
    ])");
    Start([this](Options& o) { o.clock = clock_; });
    SignIn();
  }
};

TEST_F(StatusTest, ActiveServerWhileConnected) {
  RunLoop();  // first: a loop started later would resume the connection once more
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  core_->up = 10;
  core_->down = 20;
  struct Case {
    std::string name;
    std::vector<H> health;
    std::string selected;
    std::string active;
  } cases[] = {
      {"fastest alive wins",
       {{"p0", true, 90, ""}, {"p1", true, 40, ""}, {"p2", false, 5, "x"}},
       "",
       "b"},
      {"equal delays: the earlier one", {{"p0", true, 40, ""}, {"p1", true, 40, ""}}, "", "a"},
      {"nothing alive: the first", {{"p0", false, 0, "timeout"}}, "", "a"},
      {"no health yet: the first", {}, "", "a"},
      {"selected by exact name", {{"p1", true, 10, ""}}, "c", "c"},
      {"stale selection: automatic", {{"p1", true, 10, ""}}, "gone", "b"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Call("PUT", "/v1/settings", base::Json{{"selected", c.selected}}.dump()).status, 204)
        << c.name;
    {
      std::lock_guard lock(core_->mu);
      core_->observation = c.health;
    }
    Pass(1s);  // one sample
    ipc::Status s = d_->Status();
    EXPECT_EQ(s.state, "connected") << c.name;
    EXPECT_EQ(s.active, c.active) << c.name;
    // From the daemon's clock, which the test set apart from the machine's.
    EXPECT_LE(s.connected_at, clock_->Now()) << c.name;
    EXPECT_GE(s.connected_at, clock_->Now().Add(-1h)) << c.name;
    EXPECT_EQ(s.up, 10) << c.name;
    EXPECT_EQ(s.down, 20) << c.name;
  }
}

// While connecting, the servers show what measuring them found, but nothing of a connection;
// once disconnected, no measurement is left.
TEST_F(StatusTest, NotConnectedShowsMeasurementsButNoConnection) {
  delays_.erase("192.0.2.2");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  core_->on_start = [released] { released.wait(); };
  auto connecting = std::async(std::launch::async, [this] { return Call("POST", "/v1/connect"); });
  WaitFor([](const base::Json& s) {
    return s["state"] == "connecting" && s["servers"][1].contains("alive");
  });
  ipc::Status s = d_->Status();
  EXPECT_EQ(s.active, "");
  EXPECT_TRUE(s.connected_at.IsZero());
  EXPECT_EQ(s.up, 0);
  EXPECT_EQ(s.down, 0);
  ASSERT_EQ(s.servers.size(), 3u);
  EXPECT_EQ(s.servers[0].alive, std::optional<bool>(true));
  EXPECT_EQ(s.servers[0].delay, 40);
  EXPECT_EQ(s.servers[1].alive, std::optional<bool>(false));
  EXPECT_EQ(s.servers[1].error, "timeout");

  release.set_value();
  ASSERT_EQ(connecting.get().status, 204);
  ASSERT_EQ(Call("POST", "/v1/disconnect").status, 204);
  s = d_->Status();
  EXPECT_EQ(s.state, "disconnected");
  for (const ipc::Server& server : s.servers) EXPECT_FALSE(server.alive.has_value());
}

// A long-poll for the current version answers with that same version once its limit passes,
// and a client that goes away leaves nothing waiting.
TEST_F(StatusTest, ALongPollEndsAtItsLimitWithTheSameVersion) {
  auto answers = std::make_shared<StatusAnswers>(d_, 200ms);
  ipc::HttpServer server(
      [answers](const std::shared_ptr<ipc::Exchange>& ex) {
        answers->Serve(ex, std::stoull(ex->request().query.at("after")));
      },
      {});
  std::string path = (tmp_.path() / "poll.sock").string();
  auto listener = ipc::Listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto served =
      std::async(std::launch::async, [&server, ctx = ctx, l = std::move(*listener)]() mutable {
        return server.Serve(ctx, std::move(l));
      });

  uint64_t version = d_->Status().version;
  auto t0 = std::chrono::steady_clock::now();
  auto res =
      ombrix::testing::Call(path, "GET", "/v1/status?after=" + std::to_string(version), "", 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ((*base::ParseJson(res.body))["version"], version);
  cancel();
  EXPECT_TRUE(served.get().ok());
}

}  // namespace
}  // namespace ombrix::daemon
