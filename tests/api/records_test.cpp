#include "api/records.h"

#include <gtest/gtest.h>

namespace ombrix::api {
namespace {

base::Json Parse(const std::string& text) { return *base::ParseJson(text); }

base::Time At(const std::string& rfc3339) { return *base::Time::Parse(rfc3339); }

TEST(MeFromJson, ReadsEveryMemberWhateverTheCase) {
  auto me = MeFromJson(Parse(R"({
    "Account_ID": "acc-7", "unknown": {"deep": [1, 2]},
    "ACCESS": {
      "Active": true, "reason": "", "expires_at": "2026-03-01T10:00:00+03:00",
      "Traffic": {"resets_at": "2026-02-01T00:00:00Z", "UP": 9223372036854775807,
                  "down": -5, "limit": 1073741824},
      "device_limit": 3, "extra": "ignored"
    },
    "devices": [
      {"id": "d1", "Name": "Desk", "platform": "windows", "up": 10, "down": 20,
       "last_seen_at": "2026-01-05T08:30:00.5Z", "created_at": "2026-01-01T00:00:00Z",
       "Within_Limit": true},
      {"ID": "d2", "name": "Laptop", "within_limit": false, "colour": "red"}
    ],
    "Grants": [
      {"source": "subscription", "tier_name": "Pro", "live": true,
       "expires_at": "2026-03-01T00:00:00Z"},
      {"Source": "promo", "TIER_NAME": "Trial", "LIVE": false}
    ]
  })"));
  ASSERT_TRUE(me.ok()) << me.error();

  EXPECT_EQ(me->AccountID, "acc-7");
  const Access& a = me->Access;
  EXPECT_TRUE(a.Active);
  ASSERT_TRUE(a.ExpiresAt.has_value());
  EXPECT_EQ(*a.ExpiresAt, At("2026-03-01T07:00:00Z"));
  EXPECT_EQ(a.Traffic.ResetsAt, At("2026-02-01T00:00:00Z"));
  EXPECT_EQ(a.Traffic.Up, INT64_MAX);
  EXPECT_EQ(a.Traffic.Down, -5);
  EXPECT_EQ(a.Traffic.Limit, std::optional<int64_t>(1073741824));
  EXPECT_EQ(a.DeviceLimit, std::optional<int64_t>(3));

  ASSERT_EQ(me->Devices.size(), 2u);
  const Device& d1 = me->Devices[0];
  EXPECT_EQ(d1.ID, "d1");
  EXPECT_EQ(d1.Name, "Desk");
  EXPECT_EQ(d1.Platform, "windows");
  EXPECT_EQ(d1.Up, 10);
  EXPECT_EQ(d1.Down, 20);
  EXPECT_EQ(d1.LastSeenAt, std::optional<base::Time>(At("2026-01-05T08:30:00.5Z")));
  EXPECT_EQ(d1.CreatedAt, At("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(d1.WithinLimit);
  const Device& d2 = me->Devices[1];
  EXPECT_EQ(d2.ID, "d2");
  EXPECT_EQ(d2.Name, "Laptop");
  EXPECT_FALSE(d2.WithinLimit);
  EXPECT_FALSE(d2.LastSeenAt.has_value());
  EXPECT_TRUE(d2.CreatedAt.IsZero());

  ASSERT_EQ(me->Grants.size(), 2u);
  EXPECT_EQ(me->Grants[0].Source, "subscription");
  EXPECT_EQ(me->Grants[0].TierName, "Pro");
  EXPECT_TRUE(me->Grants[0].Live);
  EXPECT_EQ(me->Grants[0].ExpiresAt, std::optional<base::Time>(At("2026-03-01T00:00:00Z")));
  EXPECT_EQ(me->Grants[1].Source, "promo");
  EXPECT_EQ(me->Grants[1].TierName, "Trial");
  EXPECT_FALSE(me->Grants[1].Live);
  EXPECT_FALSE(me->Grants[1].ExpiresAt.has_value());
}

// Null and missing members take no value; a zero limit is a limit, not "none".
TEST(MeFromJson, NullAndMissingMembersTakeNoValue) {
  struct Case {
    const char* json;
    std::optional<int64_t> traffic_limit, device_limit;
  };
  const Case cases[] = {
      {R"({"access": {"traffic": {"limit": null}, "device_limit": null, "expires_at": null}})",
       std::nullopt, std::nullopt},
      {R"({"access": {"traffic": {}}})", std::nullopt, std::nullopt},
      {R"({"access": {"traffic": {"limit": 0}, "device_limit": 0}})", 0, 0},
      {R"({"access": null, "devices": null, "grants": null, "account_id": null})", std::nullopt,
       std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto me = MeFromJson(Parse(c.json));
    ASSERT_TRUE(me.ok()) << me.error();
    EXPECT_EQ(me->Access.Traffic.Limit, c.traffic_limit);
    EXPECT_EQ(me->Access.DeviceLimit, c.device_limit);
    EXPECT_FALSE(me->Access.ExpiresAt.has_value());
    EXPECT_FALSE(me->Access.Active);
    EXPECT_EQ(me->Access.Traffic.Up, 0);
    EXPECT_TRUE(me->Access.Traffic.ResetsAt.IsZero());
    EXPECT_TRUE(me->AccountID.empty());
    EXPECT_TRUE(me->Devices.empty());
    EXPECT_TRUE(me->Grants.empty());
  }
}

TEST(MeFromJson, NullListElementIsAZeroRecord) {
  auto me = MeFromJson(Parse(R"({"devices": [null, {"id": "d"}]})"));
  ASSERT_TRUE(me.ok()) << me.error();
  ASSERT_EQ(me->Devices.size(), 2u);
  EXPECT_EQ(me->Devices[0].ID, "");
  EXPECT_EQ(me->Devices[1].ID, "d");
}

TEST(MeFromJson, WrongTypesFail) {
  struct Case {
    const char* json;
    const char* complaint;  // part of the failure text
  };
  const Case cases[] = {
      {R"([])", "cannot unmarshal array"},
      {R"("me")", "cannot unmarshal string"},
      {R"({"account_id": 7})", "field account_id"},
      {R"({"access": 5})", "field access of type object"},
      {R"({"access": {"active": "yes"}})", "field active of type bool"},
      {R"({"access": {"traffic": {"up": 1.5}}})", "field up"},
      {R"({"access": {"traffic": {"down": 9223372036854775808}}})", "field down"},
      {R"({"access": {"expires_at": "tomorrow"}})", "tomorrow"},
      {R"({"devices": {}})", "field devices of type array"},
      {R"({"devices": [3]})", "field devices of type object"},
      {R"({"devices": [{"created_at": 1700000000}]})", "field created_at"},
      {R"({"grants": [{"live": 1}]})", "field live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto me = MeFromJson(Parse(c.json));
    ASSERT_FALSE(me.ok());
    EXPECT_NE(me.error().text().find(c.complaint), std::string::npos) << me.error();
  }
}

TEST(DeviceFromJson, ReadsOneDevice) {
  auto d = DeviceFromJson(Parse(R"({"Id": "dev-9", "NAME": "Box", "within_limit": true,
                                    "last_seen_at": null, "up": 3})"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->ID, "dev-9");
  EXPECT_EQ(d->Name, "Box");
  EXPECT_TRUE(d->WithinLimit);
  EXPECT_FALSE(d->LastSeenAt.has_value());
  EXPECT_EQ(d->Up, 3);

  EXPECT_FALSE(DeviceFromJson(Parse(R"({"id": ["dev-9"]})")).ok());
  EXPECT_FALSE(DeviceFromJson(Parse("true")).ok());
}

}  // namespace
}  // namespace ombrix::api
