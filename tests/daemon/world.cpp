/*
 * Sets up the fakes, starts a daemon wired to them and drives it over its socket as a client
 * would. The constructor prepares the account, Start connects the daemon to the fakes, and SignIn,
 * Call and WaitFor then work through the API. RunLoop and Pass keep a manual clock in step with
 * the loop: time moves on after the loop has gone back to waiting.
 */
#include "world.h"

#include <chrono>
#include <thread>

#include "base/file.h"

namespace ombrix::daemon {

using namespace std::chrono_literals;
using base::Json;

// The account API accepts exactly the access tokens that the fake provider considers valid, so
// both fakes agree on who is signed in.
World::World() : api_([this](const std::string& token) { return idp_.ValidAccess(token); }) {
  sock_ = (tmp_.path() / "api.sock").string();
  api_.SetAccess(true);
  api_.SetConfigs(TwoServers());
}

std::string World::TwoServers() {
  return R"([
    {"remarks": "Амстердам", "outbounds": [{"tag": "proxy", "protocol": "socks",
      "settings": {"servers": [{"address": "192.0.2.1", "port": 1080}]}}]},
    {"remarks": "Хельсинки", "outbounds": [{"tag": "proxy", "protocol": "socks",
      "settings": {"servers": [{"address": "192.0.2.2", "port": 1080}]}}]}
  ])";
}

void World::Start(const std::function<void(Options&)>& tweak) {
  Options o;
  o.version = "v0.5.2";
  o.state_dir = tmp_.path() / "state";
  o.auth.issuer = idp_.Issuer();
  o.auth.http.ca_file = idp_.CAFile();
  o.api_base = api_.Base();
  o.api_http.ca_file = api_.CAFile();
  o.core = core_;
  o.net = net_;
  o.geosite_source = "none";
  o.watch_interface = -1s;
  o.probe = [this](const base::Context&, std::string_view config) -> base::Result<Duration> {
    for (const auto& [address, ms] : delays_) {
      if (config.find(address) != std::string_view::npos) return Duration(ms * 1ms);
    }
    return base::Error::New("timeout");
  };
  // Runs last, so a test can override any option set above.
  if (tweak) tweak(o);
  auto err = served_.Start(std::move(o), sock_);
  ASSERT_TRUE(err.ok()) << err;
  d_ = served_.daemon();
}

void World::RunLoop() {
  served_.RunLoop();
  // On another clock nothing would sleep on clock_, and the wait would fail.
  if (d_->options().clock == clock_) {
    ASSERT_TRUE(clock_->AwaitSleepers(1)) << "the loop never waits for its clock";
  }
}

void World::Pass(std::chrono::seconds d) {
  // A Ticker that finds several ticks overdue returns just the latest, so one large jump would
  // swallow those between.
  for (auto left = d; left > 0s; left -= 1s) {
    clock_->Advance(1s);
    ASSERT_TRUE(clock_->AwaitSleepers(1)) << "the loop never comes back to wait";
  }
}

void World::Stop() {
  // This copy has to go first, because served_.Stop() waits until nobody owns the daemon.
  d_.reset();
  served_.Stop();
}

testing::HttpResult World::Call(const std::string& method, const std::string& target,
                                const std::string& body) {
  return testing::Call(sock_, method, target, body, 60s);
}

Json World::Status(const std::string& query) {
  auto res = Call("GET", "/v1/status" + query);
  EXPECT_EQ(res.status, 200);
  auto j = base::ParseJson(res.body);
  return j.ok() ? *j : Json::object();
}

Json World::WaitFor(const std::function<bool(const Json&)>& done) {
  // Real time, not the manual clock, which stands still unless a test moves it.
  auto until = std::chrono::steady_clock::now() + 10s;
  Json s = Status();
  while (!done(s)) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "status never got there: " << s.dump();
      // The failure does not end the test; the caller gets the last status seen.
      break;
    }
    std::this_thread::sleep_for(10ms);
    s = Status();
  }
  return s;
}

std::string World::Browse(const std::string& url) { return idp_.Browse(url); }

std::string World::RedirectOf(const std::string& url) { return idp_.RedirectOf(url); }

void World::SignIn() {
  auto res = Call("POST", "/v1/login");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string url = (*base::ParseJson(res.body))["url"];
  EXPECT_NE(Browse(url).find("Вход выполнен"), std::string::npos);
  // The login ends before the account refresh does. That refresh has finished once a device or an
  // error code appears, or the daemon is already connected; going on earlier would let it change
  // the status under the test.
  WaitFor([](const Json& s) {
    return s["signed_in"] == true && !s.contains("login") &&
           (s.contains("device") || s.contains("error_code") || s["state"] == "connected");
  });
}

std::string World::Log() { return served_.log(); }

std::string World::StateFile() {
  auto text = base::ReadFile(tmp_.path() / "state" / "state.json");
  return text.ok() ? *text : "";
}

}  // namespace ombrix::daemon
