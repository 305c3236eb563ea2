/*
 * Checks how JSON from the account service becomes Me and Device records. Texts go through Parse
 * into a JSON value and from there into MeFromJson or DeviceFromJson, which return either a record
 * or a failure. Member names match in any letter case and unknown members are skipped. Null or
 * missing members leave the field at its zero value or without a value, while a member of the
 * wrong type fails the whole record.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include "base/json_full.h"

namespace ombrix::api {
namespace {

// Dereferences the result unchecked, so the text must be valid JSON. The tests here are about
// wrong shapes, not broken syntax.
base::Json Parse(const std::string& text) { return *base::ParseJson(text); }

// For fixed, valid times only, as the result isn't checked.
base::Time At(const std::string& rfc3339) { return *base::Time::Parse(rfc3339); }

// Mixes letter cases and unknown members, both scalar and nested, into an otherwise full record,
// and gives the second device and grant few members to show what stays unset.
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

  EXPECT_EQ(me->account_id, "acc-7");
  const Access& a = me->access;
  EXPECT_TRUE(a.active);
  ASSERT_TRUE(a.expires_at.has_value());
  // 10:00 at +03:00 is 07:00 UTC; times compare equal as instants, whatever offset they were
  // written with.
  EXPECT_EQ(*a.expires_at, At("2026-03-01T07:00:00Z"));
  EXPECT_EQ(a.traffic.resets_at, At("2026-02-01T00:00:00Z"));
  // The largest 64-bit value has to arrive exactly. A detour through a double would round it up to
  // 2^63, out of range.
  EXPECT_EQ(a.traffic.up, INT64_MAX);
  // Negative counts are passed on as they are, neither clamped nor refused.
  EXPECT_EQ(a.traffic.down, -5);
  EXPECT_EQ(a.traffic.limit, std::optional<int64_t>(1073741824));
  EXPECT_EQ(a.device_limit, std::optional<int64_t>(3));

  ASSERT_EQ(me->devices.size(), 2u);
  const Device& d1 = me->devices[0];
  EXPECT_EQ(d1.id, "d1");
  EXPECT_EQ(d1.name, "Desk");
  EXPECT_EQ(d1.platform, "windows");
  EXPECT_EQ(d1.up, 10);
  EXPECT_EQ(d1.down, 20);
  EXPECT_EQ(d1.LastSeenAt, std::optional<base::Time>(At("2026-01-05T08:30:00.5Z")));
  EXPECT_EQ(d1.created_at, At("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(d1.within_limit);
  const Device& d2 = me->devices[1];
  EXPECT_EQ(d2.id, "d2");
  EXPECT_EQ(d2.name, "Laptop");
  EXPECT_FALSE(d2.within_limit);
  // Two kinds of absence: last_seen_at is optional and has no value, while created_at is a plain
  // time and stays zero.
  EXPECT_FALSE(d2.LastSeenAt.has_value());
  EXPECT_TRUE(d2.created_at.IsZero());

  ASSERT_EQ(me->grants.size(), 2u);
  EXPECT_EQ(me->grants[0].source, "subscription");
  EXPECT_EQ(me->grants[0].tier_name, "Pro");
  EXPECT_TRUE(me->grants[0].live);
  EXPECT_EQ(me->grants[0].expires_at, std::optional<base::Time>(At("2026-03-01T00:00:00Z")));
  EXPECT_EQ(me->grants[1].source, "promo");
  EXPECT_EQ(me->grants[1].tier_name, "Trial");
  EXPECT_FALSE(me->grants[1].live);
  EXPECT_FALSE(me->grants[1].expires_at.has_value());
}

// Null and missing members take no value; a zero limit is a limit, not "none".
TEST(MeFromJson, NullAndMissingMembersTakeNoValue) {
  struct Case {
    const char* json;
    // Optional so that 0 and "no limit" stay apart: a device_limit of 0 must give 0, and null must
    // give no value.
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
    // Compares the optionals themselves, so a missing value and a zero don't pass for each other.
    EXPECT_EQ(me->access.traffic.limit, c.traffic_limit);
    EXPECT_EQ(me->access.device_limit, c.device_limit);
    EXPECT_FALSE(me->access.expires_at.has_value());
    EXPECT_FALSE(me->access.active);
    EXPECT_EQ(me->access.traffic.up, 0);
    EXPECT_TRUE(me->access.traffic.resets_at.IsZero());
    EXPECT_TRUE(me->account_id.empty());
    EXPECT_TRUE(me->devices.empty());
    EXPECT_TRUE(me->grants.empty());
  }
}

// A null element keeps its place as an empty record instead of being dropped, so the list still
// has two entries and "d" stays at index 1.
TEST(MeFromJson, NullListElementIsAZeroRecord) {
  auto me = MeFromJson(Parse(R"({"devices": [null, {"id": "d"}]})"));
  ASSERT_TRUE(me.ok()) << me.error();
  ASSERT_EQ(me->devices.size(), 2u);
  EXPECT_EQ(me->devices[0].id, "");
  EXPECT_EQ(me->devices[1].id, "d");
}

// A wrong type anywhere fails the whole answer, however deep it sits. Numbers must be whole and
// fit 64 bits: 1.5 fails, and so does 9223372036854775808, one more than INT64_MAX. A bad list
// element is reported under the name of its list, as [3] is for devices.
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
    // Looks for a fragment, so the rest of the message may change without breaking the test.
    EXPECT_NE(me.error().text().find(c.complaint), std::string::npos) << me.error();
  }
}

// The single device follows the same rules as one inside a list: names in any letter case, and
// null for no value.
TEST(DeviceFromJson, ReadsOneDevice) {
  auto d = DeviceFromJson(Parse(R"({"Id": "dev-9", "NAME": "Box", "within_limit": true,
                                    "last_seen_at": null, "up": 3})"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->id, "dev-9");
  EXPECT_EQ(d->name, "Box");
  EXPECT_TRUE(d->within_limit);
  EXPECT_FALSE(d->LastSeenAt.has_value());
  EXPECT_EQ(d->up, 3);

  // Two levels of failure: a member of the wrong type, and a whole value that isn't an object.
  EXPECT_FALSE(DeviceFromJson(Parse(R"({"id": ["dev-9"]})")).ok());
  EXPECT_FALSE(DeviceFromJson(Parse("true")).ok());
}

}  // namespace
}  // namespace ombrix::api
