// The connection state machine against the fake account API: connecting, re-applying,
// refreshing, failures and what each leaves running.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/platform.h"
#include "world.h"

namespace ombrix::daemon {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Adds to World the usual beginning, a started daemon with an account signed in. The tweak edits
// the options before the start, which is the moment to put in the test's clock or a closed account
// address.
class Connection : public World {
 protected:
  void SignedIn(const std::function<void(Options&)>& tweak = {}) {
    Start(tweak);
    SignIn();
  }
  Json Body(const testing::HttpResult& r) {
    auto j = base::ParseJson(r.body);
    // A body that is not JSON becomes a null value, so the comparison in the test fails and prints
    // it instead of dereferencing an error.
    return j.ok() ? *j : Json();
  }
};

// Signing in already registers the device, which is why it is checked before the connect. The
// connect then measures the servers, starts the core once and brings the network up once. The
// configuration count of 1 shows that measuring is not recorded as a start.
TEST_F(Connection, ConnectRegistersTheDeviceMeasuresAndStartsTheCore) {
  SignedIn();
  auto created = api_.CreatedDevices();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].name, HostName());
  EXPECT_EQ(created[0].platform, kPlatform);
  EXPECT_EQ(created[0].install_id.rfind("desk-", 0), 0u);
  EXPECT_NE(StateFile().find(created[0].install_id), std::string::npos);

  auto res = Call("POST", "/v1/connect");
  ASSERT_EQ(res.status, 204) << res.body;
  Json s = Status();
  EXPECT_EQ(s["state"], "connected");
  EXPECT_EQ(s["device"]["id"], api_.DeviceIDs().at(0));
  EXPECT_EQ(s["access"]["active"], true);
  ASSERT_EQ(s["servers"].size(), 2u);
  // Хельсинки answered faster, so the balancer falls back to it.
  EXPECT_EQ(s["active"], "Хельсинки");
  EXPECT_NE(Log().find("msg=\"probed servers\" fastest=Хельсинки delay_ms=20"), std::string::npos)
      << Log();
  ASSERT_EQ(core_->Configs().size(), 1u);
  EXPECT_EQ(net_->ups, 1);
  EXPECT_NE(StateFile().find("\"was_connected\": true"), std::string::npos) << StateFile();
  EXPECT_NE(StateFile().find("192.0.2.2"), std::string::npos);
  EXPECT_EQ(api_.LastUserAgent(), std::string("OmbrixConnect/v0.5.2 (") + kPlatform + ")");
}

// Follows the number of core starts: 1 after connecting, 2 after the first refresh, still 2 after
// another refresh and a connect with the same data, and 3 once a server is selected. A restart
// interrupts traffic, so it has to come from a changed configuration.
TEST_F(Connection, UnchangedDataRestartsNothingAndAChangedSelectionDoes) {
  SignedIn();
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  // While connected nothing is measured, so the first refresh builds the balancer with the
  // first server as its fallback instead of the measured one: one restart.
  ASSERT_EQ(Call("POST", "/v1/refresh").status, 204);
  EXPECT_EQ(core_->starts, 2);
  ASSERT_EQ(Call("POST", "/v1/refresh").status, 204);
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  EXPECT_EQ(core_->starts, 2);
  EXPECT_EQ(api_.CreatedDevices().size(), 1u) << "the device is found again, not re-registered";

  ASSERT_EQ(Call("PUT", "/v1/settings", R"({"selected":"Амстердам"})").status, 204);
  EXPECT_EQ(core_->starts, 3);
  EXPECT_EQ(Status()["active"], "Амстердам");
  // Measured only once, at the first connect.
  std::string log = Log();
  // Looks for a second occurrence by searching again from one character past the first.
  EXPECT_EQ(log.find("probed servers", log.find("probed servers") + 1), std::string::npos);
}

// The saved device id no longer exists on the account, so a refresh has to register anew and
// replace the id in the status and the state file. Keeping the old one would leave the two sides
// disagreeing.
TEST_F(Connection, ADeviceRemovedOnTheAccountIsRegisteredAgain) {
  SignedIn();
  std::string first = api_.DeviceIDs().at(0);
  api_.RemoveDevice(first);
  ASSERT_EQ(Call("POST", "/v1/refresh").status, 204);
  ASSERT_EQ(api_.CreatedDevices().size(), 2u);
  std::string second = Status()["device"]["id"];
  EXPECT_EQ(api_.DeviceIDs(), std::vector<std::string>{second});
  EXPECT_NE(StateFile().find(second), std::string::npos);
}

TEST_F(Connection, DeviceLimitRegistersNothing) {
  // The limit and the other device are set before signing in, because registration happens there.
  // One place that is already taken leaves none for this device, and nothing belonging to the
  // other device may be removed to make room.
  api_.SetDeviceLimit(1);
  api_.AddDevice("dev-other", "other");
  SignedIn();
  Json s = Status();
  EXPECT_EQ(s["error_code"], "device_limit");
  EXPECT_TRUE(api_.DeviceIDs() == std::vector<std::string>{"dev-other"});
  auto res = Call("POST", "/v1/connect");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res)["code"], "device_limit");
  EXPECT_EQ(Status()["state"], "disconnected");
  EXPECT_EQ(core_->starts, 0);
}

// Two reasons have codes of their own, while expired is reported as no_access. The status still
// gives the account's original reason beside the code, so nothing is lost in that mapping.
TEST_F(Connection, LostAccessTearsALiveConnectionDown) {
  SignedIn();
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  struct Case {
    std::string reason, code;
  } cases[] = {
      {"blocked", "blocked"}, {"traffic_limit", "traffic_limit"}, {"expired", "no_access"}};
  for (const Case& c : cases) {
    api_.SetAccess(false, c.reason);
    auto res = Call("POST", "/v1/refresh");
    EXPECT_EQ(res.status, 409) << c.reason;
    EXPECT_EQ(Body(res)["code"], c.code);
    Json s = Status();
    EXPECT_EQ(s["state"], "disconnected");
    EXPECT_EQ(s["access"]["active"], false);
    EXPECT_EQ(s["access"]["reason"], c.reason);
    api_.SetAccess(true);
    // Each round has to begin with a live connection, otherwise the later reasons would be tried
    // on one that is already down and would show nothing about tearing it down.
    ASSERT_EQ(Call("POST", "/v1/connect").status, 204) << c.reason;
  }
  EXPECT_GE(core_->stops, 3);
}

// The first run leaves servers in the state file, and the second start reads that file with the
// account out of reach. A connect can then go on with the saved list, whereas a refresh has to
// report offline, since asking the account is its whole purpose.
TEST_F(Connection, AnUnreachableAccountFallsBackToTheSavedServers) {
  SignedIn();
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  Stop();
  Start([](Options& o) { o.api_base = "https://127.0.0.1:9/api"; });
  // Resumed by hand here: the loop is not running in this test.
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  EXPECT_NE(Log().find("connect-api unreachable, using the saved servers"), std::string::npos);
  EXPECT_EQ(Status()["state"], "connected");

  // A refresh that cannot reach the account leaves the connection running.
  auto res = Call("POST", "/v1/refresh");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Body(res)["code"], "offline");
  Json s = Status();
  EXPECT_EQ(s["state"], "connected");
  EXPECT_EQ(s["error_code"], "offline");
}

// Here the account was out of reach from the beginning, so there is no saved list to fall back on.
// Signing in itself works, and only the exchange with the account fails.
TEST_F(Connection, AnUnreachableAccountWithoutSavedServersFailsOffline) {
  SignedIn([](Options& o) { o.api_base = "https://127.0.0.1:9/api"; });
  EXPECT_EQ(Status()["error_code"], "offline");
  auto res = Call("POST", "/v1/connect");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Body(res),
            (Json{{"code", "offline"}, {"message", "Нет связи с Ombrix. Проверьте интернет"}}));
  EXPECT_EQ(Status()["state"], "disconnected");
}

// With one refusal queued, the token is renewed once and the repeated request succeeds, unnoticed
// by the caller. With two, the request made with the fresh token is refused as well, and the
// daemon reports signed_out instead of renewing without end.
TEST_F(Connection, AnUnauthorizedAnswerIsRetriedOnceWithAFreshToken) {
  SignedIn();
  int refreshes = idp_.Refreshes();
  api_.Unauthorized(1);
  auto ok = Call("POST", "/v1/refresh");
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(idp_.Refreshes(), refreshes + 1);
  EXPECT_FALSE(Status().contains("error_code"));

  api_.Unauthorized(2);
  auto refused = Call("POST", "/v1/refresh");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Body(refused)["code"], "signed_out");
}

// Error texts may give a position but not the content. The 5 MiB secret is longer than the whole
// log may be, so the size check would also notice a message that quoted a large part of the body
// without its beginning.
TEST_F(Connection, MalformedAccountAnswersGiveAShortStatusErrorThatQuotesNothing) {
  SignedIn();
  const std::string secret = "pw-" + std::string(5 << 20, 'k');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The columns point just past the end of the input. The text before the secret is 15 bytes in
  // the first case and 13 in the second, which gives size + 16 and size + 14. With 5242883 bytes
  // of secret the first error is at column 5242899.
  struct Case {
    std::string name;
    std::function<void()> answer;
    std::string error;
  } cases[] = {
      {"unterminated text in /v1/me", [&] { api_.FailNext(200, R"({"account_id":")" + secret); },
       "connect-api /v1/me: parse error at line 1, column " + std::to_string(secret.size() + 16) +
           ": syntax error while parsing value - invalid string: missing closing quote"},
      {"unterminated text in the configurations",
       [&] { api_.SetConfigs(R"([{"remarks":")" + secret); },
       "core configs: parse error at line 1, column " + std::to_string(secret.size() + 14) +
           ": syntax error while parsing value - invalid string: missing closing quote"},
      {"configurations nested too deep", [&] { api_.SetConfigs(deep); },
       "core configs: parse error at line 1, column 129: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    auto res = Call("POST", "/v1/refresh");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(Body(res), (Json{{"code", "error"}, {"message", c.error}}));
    Json s = Status();
    EXPECT_EQ(s["error_code"], "error");
    EXPECT_EQ(s["error"], c.error);
  }
  EXPECT_EQ(Log().find("pw-"), std::string::npos);
  EXPECT_LT(Log().size(), 64u << 10);
  // The last good server list stays.
  EXPECT_EQ(Status()["servers"].size(), 2u);
}

// The first failure comes from the core and is marked so in the message, the second from asking
// the network for its default route. The start count stays at 1 after the second, so the route is
// asked for before the core is started.
TEST_F(Connection, SetupFailuresAreNetworkProblemsAndTearDown) {
  SignedIn();
  core_->start_error = base::Error::New("exit status 1");
  auto res = Call("POST", "/v1/connect");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Body(res), (Json{{"code", "network"},
                             {"message", "Не удалось настроить сеть: core: exit status 1"}}));
  EXPECT_EQ(Status()["state"], "disconnected");
  // Cleared before the next step, so that the second message can come only from the missing route.
  core_->start_error = {};

  net_->binding_error = base::Error::New("no default route");
  res = Call("POST", "/v1/connect");
  EXPECT_EQ(Body(res)["message"], "Не удалось настроить сеть: no default route");
  EXPECT_EQ(core_->starts, 1);
}

// A chosen server leaves nothing to compare, so measuring is skipped. With direct as the default
// the daemon asks the system for its DNS server, and the address the fake gives must appear in the
// configuration handed to the core.
TEST_F(Connection, SelectedServerIsNotMeasuredAndDirectDefaultAsksForTheSystemDNS) {
  SignedIn();
  ASSERT_EQ(Call("PUT", "/v1/settings",
                 R"({"selected":"Амстердам","routing":{"rules":[],"ru":false,"default":"direct"}})")
                .status,
            204);
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  EXPECT_EQ(Log().find("probed servers"), std::string::npos);
  EXPECT_GE(net_->dns_queries, 1);
  EXPECT_NE(core_->Configs().at(0).find("192.0.2.53"), std::string::npos);
  EXPECT_EQ(Status()["active"], "Амстердам");
}

TEST_F(Connection, TheCoreDyingStartsItAgainAfterAskingTheAccount) {
  SignedIn([this](Options& o) { o.clock = clock_; });
  RunLoop();  // first: a loop started later would resume the connection once more
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  int me_hits = api_.Hits("GET", "/api/v1/me");
  // Only the fake's state changes; nobody tells the daemon. It has to notice by itself at the next
  // one-second sample.
  core_->alive = false;
  Pass(1s);  // the next sample finds it gone
  EXPECT_NE(Log().find("the core exited, reconnecting"), std::string::npos);
  // The restart follows on the loop's own thread, so the test waits for it. Both conditions are
  // needed, because the start is counted before the state reads connected.
  WaitFor([this](const Json& s) { return core_->starts == 2 && s["state"] == "connected"; });
  EXPECT_GT(api_.Hits("GET", "/api/v1/me"), me_hits);
  // Nothing changed on the account, so the second start must receive exactly the same
  // configuration.
  EXPECT_EQ(core_->Configs().at(0), core_->Configs().at(1));
}

// The counters are read each second, but the version moves only when they differ from the last
// sample. Otherwise an idle connection would wake waiting clients every second for nothing.
TEST_F(Connection, SamplesEverySecondBumpOnlyOnChange) {
  SignedIn([this](Options& o) { o.clock = clock_; });
  RunLoop();  // first: a loop started later would resume the connection once more
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  core_->up = 100;
  core_->down = 200;
  Pass(1s);
  Json s = Status();
  EXPECT_EQ(s["up"], 100);
  EXPECT_EQ(s["down"], 200);
  Pass(1s);
  EXPECT_EQ(Status()["version"], s["version"]);
  core_->up = 150;
  Pass(1s);
  EXPECT_EQ(Status()["up"], 150);
}

// The test clock stands in for time, so ticks fall exactly every 5 s. A tick asks for the default
// route and acts only on a different interface, and the new configuration has to name the new one.
TEST_F(Connection, ANewDefaultRouteReconnectsBoundToIt) {
  SignedIn([this](Options& o) {
    o.clock = clock_;
    o.watch_interface = 5s;
  });
  RunLoop();  // first: a loop started later would resume the connection once more
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  int bindings = net_->bindings;
  Pass(5s);
  EXPECT_EQ(net_->bindings, bindings + 1) << "one watch tick";
  EXPECT_EQ(core_->starts, 1) << "same interface: nothing to do";

  // A failed query says nothing about where the route went, so the running connection is kept
  // until a query succeeds.
  net_->binding_error = base::Error::New("no route");
  Pass(5s);
  EXPECT_EQ(core_->starts, 1) << "a failing query changes nothing";
  net_->binding_error = {};

  net_->SetInterface("wlan0");
  // 4 s and then 1 s make up one full interval: nothing may happen before the tick, and the
  // reconnect belongs to the tick itself.
  Pass(4s);
  EXPECT_EQ(core_->starts, 1) << "between watch ticks";
  Pass(1s);
  EXPECT_NE(Log().find("msg=\"network changed, reconnecting\" interface=wlan0"), std::string::npos);
  EXPECT_EQ(core_->starts, 2);
  EXPECT_NE(core_->Configs().at(1).find("wlan0"), std::string::npos);
  EXPECT_EQ(Status()["state"], "connected");
}

// Polls `done` until it holds; false after 10 seconds.
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // Looks once more after the deadline, for a condition that became true during the last pause.
  return done();
}

TEST_F(Connection, AnAnnouncedNetworkChangeIsLookedAtWithoutWaitingForTheTick) {
  auto net = std::make_shared<fakes::AnnouncingNet>();
  // Replaced before the start, since the daemon receives the fake in its options. The local
  // pointer keeps the derived type, which has the calls for announcing.
  net_ = net;
  SignedIn([this](Options& o) {
    o.clock = clock_;
    o.watch_interface = 5s;
  });
  RunLoop();
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  // The daemon must already be listening, or the announcement would reach nobody. With the clock
  // stopped no tick would make up for it.
  ASSERT_TRUE(net->AwaitListener());
  // The clock stands still from here on: only announcements make the daemon look.
  int bindings = net->bindings;
  net->Announce();
  ASSERT_TRUE(Eventually([&] { return net->bindings > bindings; }));
  EXPECT_EQ(core_->starts, 1) << "same interface: nothing to do";

  net->SetInterface("wlan0");
  net->Announce();
  ASSERT_TRUE(Eventually([&] {
    return Log().find("msg=\"network changed, reconnecting\" interface=wlan0") != std::string::npos;
  }));
  ASSERT_TRUE(Eventually([&] { return core_->starts == 2; }));
  EXPECT_NE(core_->Configs().at(1).find("wlan0"), std::string::npos);
  EXPECT_EQ(Status()["state"], "connected");
}

// Stopping the service takes the core down but leaves was_connected set. A new daemon reports
// disconnected until its loop runs, and the loop then connects without being asked, with exactly
// one more start.
TEST_F(Connection, AServiceStopKeepsTheConnectionForTheNextStart) {
  SignedIn();
  RunLoop();  // first: a loop started later would resume the connection once more
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  Stop();
  EXPECT_NE(Log().find("stopped; the connection resumes on next start"), std::string::npos);
  EXPECT_NE(StateFile().find("\"was_connected\": true"), std::string::npos);
  EXPECT_GE(core_->stops, 1);

  int starts = core_->starts;
  Start();
  EXPECT_EQ(Status()["state"], "disconnected");
  RunLoop();
  WaitFor([](const Json& s) { return s["state"] == "connected"; });
  EXPECT_EQ(core_->starts, starts + 1);
}

TEST_F(Connection, DisconnectWaitsForARunningConnect) {
  SignedIn();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the connect inside the core's start, at a point where its outcome is still open. Without
  // this hold the connect could finish before the disconnect is sent, and nothing would be tested.
  core_->on_start = [released] { released.wait(); };
  std::thread connecting([this] { EXPECT_EQ(Call("POST", "/v1/connect").status, 204); });
  WaitFor([](const Json& s) { return s["state"] == "connecting"; });
  std::atomic<bool> disconnected{false};
  std::thread disconnecting([&] {
    EXPECT_EQ(Call("POST", "/v1/disconnect").status, 204);
    disconnected = true;
  });
  // Gives the disconnect time to finish wrongly. Once released, the two commands must end in the
  // order they were given: disconnected, and with no error left from the interrupted moment.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(disconnected) << "the disconnect waits for the connect";
  release.set_value();
  connecting.join();
  disconnecting.join();
  Json s = Status();
  EXPECT_EQ(s["state"], "disconnected");
  EXPECT_FALSE(s.contains("error_code"));
}

TEST_F(Connection, AutomaticRetriesLandOnTheWatchTicksOfTheSchedule) {
  Start([this](Options& o) {
    o.clock = clock_;
    o.watch_interface = 5s;
    o.api_base = "https://127.0.0.1:9/api";
  });
  ASSERT_EQ(Call("PUT", "/v1/settings", R"({"auto_connect":true})").status, 204);
  SignIn();  // connects at once because of auto_connect, and fails offline
  ASSERT_EQ(Status()["error_code"], "offline");
  RunLoop();
  // Starting, the service resumes the connection at once, and fails offline again.
  auto until = std::chrono::steady_clock::now() + 10s;
  // The resumed attempt runs on the loop's thread in real time. Counting ticks before it is over
  // would shift the whole schedule.
  while (Log().find("resume connection") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the connection is never resumed";
    std::this_thread::sleep_for(5ms);
  }

  auto attempts = [this] {
    std::string log = Log();
    int n = 0;
    for (size_t at = 0;
         (at = log.find("reconnecting after a network problem", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  // The watch ticks every 5 s; the attempt a tick makes is over when the loop waits again.
  int k = 0;
  // The tick number k is kept between calls and last is an absolute number, so the later calls go
  // on from tick 53 and then from tick 60.
  auto ticks_with_attempts = [&](int last) {
    std::vector<int> attempted;
    for (; k < last;) {
      int before = attempts();
      Pass(5s);
      ++k;
      if (attempts() > before) attempted.push_back(k);
    }
    return attempted;
  };
  // At the first tick, then 5, 10, 20, 40, 60 and 60 s after each failed attempt.
  EXPECT_EQ(ticks_with_attempts(53), (std::vector<int>{1, 2, 4, 8, 16, 28, 40, 52}));
  EXPECT_EQ(Status()["error_code"], "offline");

  // An explicit disconnect clears the error, and with it the wish to retry.
  ASSERT_EQ(Call("POST", "/v1/disconnect").status, 204);
  EXPECT_TRUE(ticks_with_attempts(60).empty());
  // A new failure starts the schedule afresh: the next tick tries again.
  ASSERT_EQ(Call("POST", "/v1/connect").status, 502);
  // The old schedule would have had its next turn at tick 64, 60 s after 52. Attempts at 61 and, 5
  // s later, at 62 show that the delays began again from the shortest.
  EXPECT_EQ(ticks_with_attempts(62), (std::vector<int>{61, 62}));
}

}  // namespace
}  // namespace ombrix::daemon
