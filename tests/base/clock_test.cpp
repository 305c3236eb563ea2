/*
 * Checks sleeping on the system clock in real time and on the manual clock in steps set by the
 * test. On both, a sleep returns false when its time is up and true when the context ended first.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manual_clock.h"

namespace ombrix::base {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepsItsTimeUnlessTheContextEnds) {
  Clock& clock = *SystemClock();
  SteadyTime t0 = clock.Steady();
  EXPECT_FALSE(clock.SleepFor(Context::Background(), 20ms));
  EXPECT_GE(clock.Steady() - t0, 20ms);
  EXPECT_FALSE(clock.SleepUntil(Context::Background(), t0));  // in the past: at once

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&cancel = cancel] { cancel(); });
  t0 = clock.Steady();
  // The cancel may land before or during this sleep; either way it must cut the hour short.
  EXPECT_TRUE(clock.SleepFor(ctx, 1h));
  EXPECT_LT(clock.Steady() - t0, 10s);
  canceller.join();
}

TEST(ManualClock, SleepersWakeWhenTheTestMovesTheClockPastTheirTime) {
  testing::ManualClock clock;
  Time wall = clock.Now();
  SteadyTime start = clock.Steady();
  EXPECT_LT(SteadyTime(), start);

  std::atomic<int> woken{0};
  std::thread sleeper([&] {
    EXPECT_FALSE(clock.SleepFor(Context::Background(), 10s));
    ++woken;
  });
  // Advancing before the sleeper is registered would start its 10 s from the later time, and the
  // join below would hang. Waiting first makes 9 s too little and 9 + 1 exactly enough.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9s);
  EXPECT_TRUE(clock.AwaitSleepers(1)) << "9 s in, the sleeper still waits";
  EXPECT_EQ(woken, 0);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(clock.Steady() - start, 10s);
  EXPECT_EQ(clock.Now(), wall.Add(10s));

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread cancelled([&, ctx = ctx] { EXPECT_TRUE(clock.SleepFor(ctx, 1h)); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  cancelled.join();
}

}  // namespace
}  // namespace ombrix::base
