#include "base/time.h"

#include <gtest/gtest.h>

namespace ombrix::base {
namespace {

using namespace std::chrono;

TEST(Time, FormatsWithOffsetAndTrimmedFraction) {
  Time::Point p = sys_days(2026y / December / 22) + 3h + 4min + 5s;
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time(p, 0), "2026-12-22T03:04:05Z"},
      {Time(p, 3 * 3600), "2026-12-22T06:04:05+03:00"},
      {Time(p, -(5 * 3600 + 30 * 60)), "2026-12-21T21:34:05-05:30"},
      {Time(p + 120ms, 0), "2026-12-22T03:04:05.12Z"},
      {Time(p + 1ns, 0), "2026-12-22T03:04:05.000000001Z"},
      {Time(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.RFC3339(), c.want);
  EXPECT_EQ(Time(p + 7ms, 3600).RFC3339Millis(), "2026-12-22T04:04:05.007+01:00");
  EXPECT_EQ(Time(p, 0).RFC3339Millis(), "2026-12-22T03:04:05.000Z");
}

TEST(Time, ParseRoundTripsAndRejectsJunk) {
  for (std::string s : {"2026-12-22T03:04:05Z", "2026-12-22T06:04:05.123456789+03:00",
                        "1999-02-28T23:59:59-11:30", "2026-01-01T00:00:00.5Z"}) {
    auto t = Time::Parse(s);
    ASSERT_TRUE(t.ok()) << s << ": " << t.error();
    EXPECT_EQ(t->RFC3339(), s);
  }
  EXPECT_EQ(*Time::Parse("2026-12-22T06:04:05+03:00"), *Time::Parse("2026-12-22T03:04:05Z"));
  for (std::string s :
       {"", "2026-12-22", "2026-12-22T03:04:05", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-12-22T03:04:05.Z", "2026-12-22T03:04:05.1234567890Z", "2026-12-22T03:04:05+0300",
        "2026-12-22T03:04:05Zjunk"}) {
    EXPECT_FALSE(Time::Parse(s).ok()) << s;
  }
  // A long value is quoted only in part.
  auto long_junk = Time::Parse("2026-12-22T03:04:05Z" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(long_junk.ok());
  EXPECT_EQ(
      long_junk.error().text(),
      "parsing time \"2026-12-22T03:04:05Zxxxxxxxxxxxxxxxxxxxx\"… as RFC 3339: invalid format");
}

TEST(Time, ZeroTimeTextReadsBackAsZeroAndFarYearsAreRefused) {
  auto zero = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());
  EXPECT_FALSE(Time::Parse("1000-01-01T00:00:00Z").ok());
  EXPECT_FALSE(Time::Parse("9999-12-31T23:59:59Z").ok());
  EXPECT_TRUE(Time::Parse("2200-01-01T00:00:00Z").ok());
}

TEST(Time, NowIsSetAndLocal) {
  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_TRUE(Time().IsZero());
  EXPECT_LT(abs(duration_cast<seconds>(now.utc().time_since_epoch() -
                                       system_clock::now().time_since_epoch())
                    .count()),
            5);
}

}  // namespace
}  // namespace ombrix::base
