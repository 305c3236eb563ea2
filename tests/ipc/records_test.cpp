/*
 * Checks the JSON form of the status, server, update and settings records, both as exact compact
 * text and by parsing it back. Some keys are written always, others only once their field is
 * filled, and the tests pin down which is which. For settings, an absent key and an empty value
 * must also stay apart in both directions.
 */
#include "ipc/records.h"

#include <gtest/gtest.h>

#include "base/json_full.h"

namespace ombrix::ipc {
namespace {

using base::Json;

// Counts from the Unix epoch, so At(60) prints as 1970-01-01T00:01:00Z. At(0) is still a time that
// is set, and prints as the epoch itself.
base::Time At(int secs) {
  return base::Time::FromUTC(base::Time::Point(std::chrono::seconds(secs)));
}

TEST(Records, EmptyStatusKeepsTheAlwaysKeys) {
  Status s;
  // Stores the action that Otherwise() falls back to, which is where "default":"proxy" in the
  // expected text comes from.
  s.routing.default_action = s.routing.Otherwise();
  Json j = ToJson(s);
  EXPECT_EQ(base::Compact(j),
            R"({"auto_connect":false,"core_version":"","daemon_version":"","down":0,)"
            R"("routing":{"default":"proxy","ru":false,"rules":[]},"selected":"","servers":[],)"
            R"("signed_in":false,"state":"disconnected","up":0,"version":0})");
}

TEST(Records, IfSetAndIfTimedKeysAppearWhenFilled) {
  Status s;
  // The largest uint64_t, 2^64 - 1. Neither a signed 64-bit integer nor a double can hold it
  // exactly, so reading it back shows the version stays unsigned in the JSON.
  s.version = 18446744073709551615ull;
  s.email = "a@b.c";
  s.login = "https://id/auth";
  // Assigning even a default Access{} makes the record present, so its key appears although
  // nothing in it is filled.
  s.access = Access{};
  s.device = Device{"dev1", "laptop", true};
  s.active = "🇩🇪 Frankfurt";
  s.connected_at = At(60);
  s.error = "Нет связи с Ombrix. Проверьте интернет";
  s.error_code = "offline";
  s.refreshed = At(120);
  s.geosite = Geosite{"202612220000", At(0), 1500};
  s.update = Update{};
  Json j = ToJson(s);
  for (const char* key : {"email", "login", "access", "device", "active", "connected_at", "error",
                          "error_code", "refreshed", "geosite", "update"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["version"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["connected_at"], "1970-01-01T00:01:00Z");
  // Records that are present always carry their always keys.
  EXPECT_EQ(base::Compact(j["access"]),
            R"({"active":false,"device_limit":0,"devices":0,"traffic_limit":0,"traffic_used":0})");
  EXPECT_EQ(base::Compact(j["update"]), R"({"installable":false,"page_url":""})");
  EXPECT_EQ(base::Compact(j["geosite"]),
            R"({"categories":1500,"updated":"1970-01-01T00:00:00Z","version":"202612220000"})");
}

TEST(Records, ServerAliveIsAbsentUntilMeasured) {
  // The measurement has three states: nullopt leaves alive out, while false and true are both
  // written. A zero delay and an empty error are left out too, so an unmeasured server is just its
  // name.
  struct Case {
    Server s;
    std::string want;
  } cases[] = {
      {{"a", std::nullopt, 0, ""}, R"({"name":"a"})"},
      {{"a", false, 0, "timeout"}, R"({"alive":false,"error":"timeout","name":"a"})"},
      {{"a", true, 42, ""}, R"({"alive":true,"delay_ms":42,"name":"a"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Compact(ToJson(c.s)), c.want);
    EXPECT_EQ(*ServerFromJson(ToJson(c.s)), c.s);
  }
}

TEST(Records, UpdateProgressAndTimes) {
  // 0.5 is exact in binary, so it prints without stray digits and compares equal after the round
  // trip. The empty string before the time leaves no key behind.
  Update u{"0.6.0", "notes", true, true, "https://page", "downloading", 0.5f, "", At(5)};
  Json j = ToJson(u);
  EXPECT_EQ(base::Compact(j),
            R"({"changelog":"notes","checked":"1970-01-01T00:00:05Z","installable":true,)"
            R"("mandatory":true,"page_url":"https://page","progress":0.5,"state":"downloading",)"
            R"("version":"0.6.0"})");
  EXPECT_EQ(*UpdateFromJson(j), u);
}

TEST(Records, StatusRoundTrips) {
  Status s;
  s.version = 7;
  s.signed_in = true;
  // One measured and one unmeasured server: the missing alive has to come back as nullopt, not as
  // false.
  s.servers = {{"one", true, 10, ""}, {"two", std::nullopt, 0, ""}};
  s.access = Access{true, "", "Pro", At(100), 5, 10, At(200), 3, 2};
  s.routing = {{{"domain", {"example.com"}, "direct"}}, true, "block"};
  s.state = "connected";
  s.connected_at = At(1);
  auto back = StatusFromJson(ToJson(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(Records, SettingsDistinguishAbsentFromEmpty) {
  // An empty selected and an empty routing object count as given, unlike missing keys. Unknown
  // keys are ignored, and Selected is accepted for selected.
  struct Case {
    std::string body;
    Settings want;
  } cases[] = {
      {"{}", {}},
      {R"({"selected":""})", {std::string(), std::nullopt, std::nullopt}},
      {R"({"auto_connect":false})", {std::nullopt, false, std::nullopt}},
      {R"({"routing":{}})", {std::nullopt, std::nullopt, Routing{}}},
      {R"({"selected":"x","unknown":1})", {std::string("x"), std::nullopt, std::nullopt}},
      {R"({"Selected":"y"})", {std::string("y"), std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = SettingsFromJson(*base::ParseJson(c.body));
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.body;
    // Starts from the wanted record, not the body, because unknown keys and odd capitals do not
    // survive parsing.
    EXPECT_EQ(*SettingsFromJson(ToJson(c.want)), c.want) << c.body;
  }
  EXPECT_EQ(base::Compact(ToJson(Settings{std::string(), false, std::nullopt})),
            R"({"auto_connect":false,"selected":""})");
}

TEST(Records, WrongShapesAreComplaints) {
  // These are all valid JSON, so the complaint comes from the record's own type checks, including
  // one deep inside a rule and one for a top-level array.
  for (std::string body :
       {R"({"selected":1})", R"({"auto_connect":"yes"})", R"({"routing":{"rules":{}}})",
        R"({"routing":{"rules":[{"values":"x"}]}})", R"([])"}) {
    auto got = SettingsFromJson(*base::ParseJson(body));
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_NE(got.error().text().find("cannot unmarshal"), std::string::npos) << got.error();
  }
}

TEST(Records, RoutingOtherwiseAndCategories) {
  EXPECT_EQ(Routing{}.Otherwise(), "proxy");
  EXPECT_EQ((Routing{{}, false, "direct"}).Otherwise(), "direct");
  EXPECT_FALSE(Routing{}.UsesCategories());
  // The flag alone is enough, with no rules; the next line shows that a single category rule is
  // enough without the flag.
  EXPECT_TRUE((Routing{{}, true, ""}).UsesCategories());
  EXPECT_TRUE((Routing{{{"category", {"google"}, "proxy"}}, false, ""}).UsesCategories());
}

}  // namespace
}  // namespace ombrix::ipc
