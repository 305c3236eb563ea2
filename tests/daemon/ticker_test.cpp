#include "daemon/ticker.h"

#include <gtest/gtest.h>

namespace ombrix::daemon {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksStayOnTheGridWhateverTheLoopIsLateBy) {
  SteadyTime start{};
  Ticker ticker(5s, start);
  struct Poll {
    std::chrono::milliseconds at;
    std::optional<std::chrono::milliseconds> due;
  } polls[] = {
      {4999ms, std::nullopt},
      {5003ms, 5000ms},  // woken a little late
      {5004ms, std::nullopt},
      {10001ms, 10000ms},  // the lateness before does not push this tick back
      {27000ms, 25000ms},  // busy through 15 and 20 s: one tick, the latest
      {29999ms, std::nullopt},
      {30000ms, 30000ms},
  };
  for (const Poll& p : polls) {
    auto due = ticker.Due(start + p.at);
    SCOPED_TRACE(p.at.count());
    ASSERT_EQ(due.has_value(), p.due.has_value());
    if (due) {
      EXPECT_EQ(*due, start + *p.due);
    }
  }
  EXPECT_EQ(ticker.next(), start + 35s);
}

TEST(Ticker, APeriodOfZeroOrLessNeverFires) {
  for (auto period : {0s, -1s}) {
    Ticker ticker(period, SteadyTime{});
    EXPECT_FALSE(ticker.active());
    EXPECT_FALSE(ticker.Due(SteadyTime{} + 1h).has_value());
  }
}

}  // namespace
}  // namespace ombrix::daemon
