// The fake account API as the daemon's tests use it, driven through the real client.
#include "fake_account.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "ombrix/build_settings.h"

namespace ombrix::testing {
namespace {

// Joins a real client to a fake that accepts the token "good". The fake is declared before the
// client, so it is constructed first and destroyed last.
class FakeAccountTest : public ::testing::Test {
 protected:
  FakeAccountTest() : fake_([](const std::string& t) { return t == "good"; }) {
    client_.base = fake_.Base();
    client_.http.ca_file = fake_.CAFile();
    // Reads token_ at the time of each call, so a test can switch tokens without rebuilding the
    // client.
    client_.token = [this](const base::Context&) -> base::Result<std::string> { return token_; };
    client_.user_agent = "OmbrixConnect/v1.2.3 (windows)";
  }

  FakeAccountAPI fake_;
  std::string token_ = "good";
  api::Client client_;
};

// Sets up a blocked account over its device limit, reads it through the client, then lifts the
// limits and reads it again.
TEST_F(FakeAccountTest, AnswersTheAccount) {
  fake_.SetAccess(false, "traffic_limit");
  fake_.SetDeviceLimit(2);
  fake_.SetTraffic(100, 250, 1000);
  fake_.AddGrant("Basic", false);
  fake_.AddGrant("Pro", true);
  fake_.AddDevice("a", "Desk");
  fake_.AddDevice("b", "Laptop");
  fake_.AddDevice("c", "Spare");

  auto me = client_.Me({});
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_FALSE(me->account_id.empty());
  EXPECT_FALSE(me->access.active);
  EXPECT_EQ(me->access.reason, "traffic_limit");
  // The inactive account has no expiry; the second half of the test expects one once access is
  // active.
  EXPECT_FALSE(me->access.expires_at.has_value());
  EXPECT_EQ(me->access.device_limit, std::optional<int64_t>(2));
  EXPECT_EQ(me->access.traffic.up, 100);
  EXPECT_EQ(me->access.traffic.down, 250);
  EXPECT_EQ(me->access.traffic.limit, std::optional<int64_t>(1000));
  EXPECT_FALSE(me->access.traffic.resets_at.IsZero());

  ASSERT_EQ(me->devices.size(), 3u);
  EXPECT_EQ(me->devices[0].id, "a");
  EXPECT_EQ(me->devices[1].name, "Laptop");
  // The limit of 2 goes by the order of adding: "a" and "b" are within it, and "c", the third, is
  // not.
  EXPECT_TRUE(me->devices[0].within_limit);
  EXPECT_TRUE(me->devices[1].within_limit);
  EXPECT_FALSE(me->devices[2].within_limit);
  // Devices get rising creation times in the order they were added, which tests can rely on for
  // sorting.
  EXPECT_LT(me->devices[0].created_at, me->devices[1].created_at);

  ASSERT_EQ(me->grants.size(), 2u);
  EXPECT_EQ(me->grants[1].tier_name, "Pro");
  EXPECT_TRUE(me->grants[1].live);
  // Hits takes the path with or without "/api"; both spellings count the same single request.
  EXPECT_EQ(fake_.Hits("GET", "/v1/me"), 1);
  EXPECT_EQ(fake_.Hits("GET", "/api/v1/me"), 1);
  EXPECT_EQ(fake_.LastUserAgent(), "OmbrixConnect/v1.2.3 (windows)");

  // Without a limit every device is within; an active account has an expiry.
  fake_.SetAccess(true);
  fake_.SetDeviceLimit(std::nullopt);
  fake_.SetTraffic(0, 0, std::nullopt);
  // The same devices are read again, so a change in within_limit comes from the settings alone.
  me = client_.Me({});
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_TRUE(me->access.active);
  EXPECT_TRUE(me->access.expires_at.has_value());
  EXPECT_FALSE(me->access.device_limit.has_value());
  EXPECT_FALSE(me->access.traffic.limit.has_value());
  EXPECT_TRUE(me->devices[2].within_limit);
}

// With a limit of 2 and one device present, the first creation fills the last place and the second
// is refused.
TEST_F(FakeAccountTest, CreatesDevicesUpToTheLimit) {
  fake_.SetDeviceLimit(2);
  fake_.AddDevice("dev-1", "Old");

  auto made = client_.CreateDevice({}, "Desk", "windows", "inst-9");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->id, "dev-2");  // "dev-1" is taken
  EXPECT_EQ(made->name, "Desk");
  EXPECT_EQ(made->platform, "windows");
  EXPECT_TRUE(made->within_limit);

  auto refused = client_.CreateDevice({}, "Other", "windows", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(api::IsCode(refused.error(), "device_limit")) << refused.error();
  // The check above found a code, and a code exists only on a refusal, so As gives a pointer that
  // can be read here.
  EXPECT_EQ(refused.error().As<api::Error>()->status, 403);

  // CreatedDevices lists what clients created with success: neither "dev-1", added by the test,
  // nor the refused "Other" is in it.
  ASSERT_EQ(fake_.CreatedDevices().size(), 1u);
  EXPECT_EQ(fake_.CreatedDevices()[0].name, "Desk");
  EXPECT_EQ(fake_.CreatedDevices()[0].platform, "windows");
  EXPECT_EQ(fake_.CreatedDevices()[0].install_id, "inst-9");
  EXPECT_EQ(fake_.DeviceIDs(), (std::vector<std::string>{"dev-1", "dev-2"}));
  // Counts requests, not successes, so the refused creation is included.
  EXPECT_EQ(fake_.Hits("POST", "/v1/me/devices"), 2);
}

// The identifier holds a slash to show that the fake decodes the escaped segment back to "home/pc"
// before looking it up.
TEST_F(FakeAccountTest, DeletesKnownDevicesOnly) {
  fake_.AddDevice("home/pc", "Desk");
  fake_.AddDevice("gone", "Old");
  fake_.RemoveDevice("gone");

  EXPECT_TRUE(client_.DeleteDevice({}, "home/pc").ok());
  EXPECT_TRUE(fake_.DeviceIDs().empty());
  // Hits are kept under the path as sent, so the expected path has the slash as %2F.
  EXPECT_EQ(fake_.Hits("DELETE", "/v1/me/devices/home%2Fpc"), 1);

  // Deleted by a client, removed by the test and never known: the fake gives the same answer for
  // the three.
  for (const char* id : {"home/pc", "gone", "never-seen"}) {
    SCOPED_TRACE(id);
    base::Error err = client_.DeleteDevice({}, id);
    EXPECT_TRUE(api::IsCode(err, "not_found")) << err;
  }
}

// The body comes back exactly as set, and the usage carries the account's traffic: 10 up, 20 down
// and the limit of 300 as the total.
TEST_F(FakeAccountTest, AnswersConfigurationsWithUsage) {
  fake_.AddDevice("dev-1", "Desk");
  fake_.SetConfigs(R"([{"remarks":"Amsterdam"}])");
  fake_.SetTraffic(10, 20, 300);

  auto configs = client_.CoreConfigs({}, "dev-1");
  ASSERT_TRUE(configs.ok()) << configs.error();
  EXPECT_EQ(configs->body, R"([{"remarks":"Amsterdam"}])");
  EXPECT_EQ(configs->usage.upload, 10);
  EXPECT_EQ(configs->usage.download, 20);
  EXPECT_EQ(configs->usage.total, 300);
  EXPECT_FALSE(configs->usage.expire.has_value());
  EXPECT_EQ(fake_.LastFormat(), settings::kConfigFormat);
  // Hits leaves the query out of the path; the format sent in it is read through LastFormat
  // instead.
  EXPECT_EQ(fake_.Hits("GET", "/v1/me/devices/dev-1/config"), 1);

  // A device that vanishes between two calls makes the next one fail with "not_found".
  fake_.RemoveDevice("dev-1");
  auto gone = client_.CoreConfigs({}, "dev-1");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(api::IsCode(gone.error(), "not_found")) << gone.error();
}

// Goes through the ways to make the fake refuse: a token its check rejects, a set number of 401
// answers, and one prepared failure.
TEST_F(FakeAccountTest, RefusesTokensAndFailsOnRequest) {
  token_ = "stale";
  EXPECT_TRUE(client_.Me({}).error().Is(api::ErrUnauthorized));
  token_ = "good";

  // Refuses the next two requests although the token is good; the third goes through without a
  // reset.
  fake_.Unauthorized(2);
  EXPECT_TRUE(client_.Me({}).error().Is(api::ErrUnauthorized));
  EXPECT_TRUE(client_.Me({}).error().Is(api::ErrUnauthorized));
  EXPECT_TRUE(client_.Me({}).ok());

  // Applies to one request, so the call after it succeeds again.
  fake_.FailNext(503, R"({"code":"maintenance","message":"back soon"})");
  base::Error err = client_.Me({}).error();
  EXPECT_TRUE(api::IsCode(err, "maintenance")) << err;
  EXPECT_EQ(err.text(), "back soon");
  EXPECT_TRUE(client_.Me({}).ok());
  // One call with the stale token, two refused, one good, one failed and one good make 6: refused
  // requests count as well.
  EXPECT_EQ(fake_.Hits("GET", "/v1/me"), 6);
}

// The short timeout keeps the stalled call from holding up the test. The second call runs under
// the same 200 ms, so turning the stall off has to take effect at once.
TEST_F(FakeAccountTest, StallHoldsRequestsUntilTurnedOff) {
  fake_.Stall(true);
  client_.http.timeout = std::chrono::milliseconds(200);
  auto me = client_.Me({});
  ASSERT_FALSE(me.ok());
  EXPECT_NE(me.error().As<http::TransportFailure>(), nullptr) << me.error();

  fake_.Stall(false);
  EXPECT_TRUE(client_.Me({}).ok());
}

}  // namespace
}  // namespace ombrix::testing
