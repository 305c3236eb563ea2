#include "ui/format.h"

#include <gtest/gtest.h>

namespace ombrix::ui {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

TEST(Bytes, UnitsAndDecimalComma) {
  struct Case {
    int64_t count;
    const char* want;
  } cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1,0 КБ"},
      {1536, "1,5 КБ"},
      {1048575, "1024,0 КБ"},  // the whole quotient is 1023: still КБ, rounded up in print
      {1572864, "1,5 МБ"},
      {int64_t(912) << 20, "912,0 МБ"},
      {int64_t(3) << 40, "3,0 ТБ"},
      {int64_t(2048) << 40, "2048,0 ТБ"},  // beyond the table: stays in the last unit
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.count), c.want) << c.count;
}

TEST(Clock, HoursUnboundedAndNeverNegative) {
  SysClock::time_point now = SysClock::time_point(std::chrono::seconds(2'000'000'000));
  auto at = [&](std::chrono::seconds before) {
    return base::Time::FromUTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(now) -
                               before);
  };
  EXPECT_EQ(Clock(at(0s), now), "00:00:00");
  EXPECT_EQ(Clock(at(1h + 23min + 2s), now), "01:23:02");
  EXPECT_EQ(Clock(at(101h + 59s), now), "101:00:59");
  EXPECT_EQ(Clock(at(-30s), now), "00:00:00");
}

TEST(DaysLeft, RoundsUpAndPicksThePlural) {
  SysClock::time_point now = SysClock::time_point(std::chrono::seconds(2'000'000'000));
  auto in = [&](std::chrono::seconds d) {
    return base::Time::FromUTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(now) + d);
  };
  struct Case {
    std::chrono::seconds until;
    const char* want;
  } cases[] = {
      {24h + 1min, "Осталось 2 дня"}, {1min, "Осталось 1 день"},  {0s, "Срок истёк"},
      {-5h, "Срок истёк"},            {11 * 24h, "Осталось 11 дней"}, {21 * 24h, "Осталось 21 день"},
      {5 * 24h, "Осталось 5 дней"},   {112 * 24h, "Осталось 112 дней"}, {104 * 24h, "Осталось 104 дня"},
  };
  for (const auto& c : cases) EXPECT_EQ(DaysLeft(in(c.until), now), c.want) << c.until.count();
}

TEST(Plural, RussianRule) {
  struct Case {
    int64_t n;
    std::string_view want;
  } cases[] = {{1, "день"},   {2, "дня"},   {4, "дня"},    {5, "дней"},  {11, "дней"},
               {12, "дней"},  {14, "дней"}, {21, "день"},  {22, "дня"},  {111, "дней"},
               {101, "день"}, {0, "дней"}};
  for (const auto& c : cases) EXPECT_EQ(Plural(c.n, "день", "дня", "дней"), c.want) << c.n;
}

TEST(Newer, ComparesThreeNumbers) {
  EXPECT_TRUE(Newer("v0.6.0", "v0.5.2"));
  EXPECT_TRUE(Newer("0.5.10", "v0.5.9"));
  EXPECT_FALSE(Newer("v0.5.2", "v0.5.2"));
  EXPECT_FALSE(Newer("v0.5.1", "0.5.2"));
  EXPECT_FALSE(Newer("dev", "v0.5.2"));
}

}  // namespace
}  // namespace ombrix::ui
