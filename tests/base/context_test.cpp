/*
 * Checks how contexts end and what they pass on: cancellation and deadlines travel from parent to
 * child, values are found through the chain, and a detached context keeps only the values. The
 * last test covers Signal by itself, with its blocking waiters and its callbacks.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace ombrix::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // Has no cancel of its own, so it can only end through `child`.
  Context valued = child.WithValue("k", 1);
  EXPECT_FALSE(valued.Done());

  cancel_child();
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(parent.Done());

  auto [second, cancel_second] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(second.DoneSignal().WaitFor(1s));
  EXPECT_TRUE(second.Err().Is(ErrCanceled));
  cancel_second();  // harmless
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineFiresDoneSignal) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.DoneSignal().WaitFor(2s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  ASSERT_TRUE(ctx.Deadline().has_value());

  auto [past, cancel_past] = Context::Background().WithDeadline(Context::Clock::now() - 1s);
  // No waiting here: a deadline already past ends the context as it is created.
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto [later, cancel_later] = ctx.WithTimeout(1h);
  EXPECT_TRUE(later.Done());
}

TEST(Context, CancellingBeforeTheDeadlineReleasesItsTimer) {
  // The timer thread may be waiting for exactly this deadline when it is removed.
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = Context::Background().WithTimeout(2ms);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    cancel();
    // The cancel comes about 1.5 ms early, but a late wake-up can let the deadline win, so both
    // errors are accepted.
    EXPECT_TRUE(ctx.Err().Is(ErrCanceled) || ctx.Err().Is(ErrDeadlineExceeded));
  }
  // After fifty removals the timer must still fire for a new deadline.
  auto [later, cancel_later] = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(later.DoneSignal().WaitFor(2s));
}

TEST(Context, DetachedKeepsValuesButNeverEnds) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Context valued = ctx.WithValue("conn", std::string("peer-1")).WithValue("n", 2);
  Context detached = valued.Detached();
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.SleepFor(1ms));
  ASSERT_NE(detached.Value("conn"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value("conn")), "peer-1");
  EXPECT_EQ(std::any_cast<int>(*detached.Value("n")), 2);
  EXPECT_EQ(detached.Value("other"), nullptr);
}

TEST(Signal, BroadcastOnceToEveryWaiter) {
  Signal s;
  int calls = 0;
  // Adds 100 so that the final count tells failures apart: 1 is right, 101 means the removed
  // callback ran, and 2 means the second Fire ran the other one again.
  uint64_t removed = s.OnFire([&] { calls += 100; });
  s.OnFire([&] { ++calls; });
  s.Remove(removed);
  std::vector<std::thread> waiters;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      s.Wait();
      ++woken;
    });
  // Nothing has fired yet, so this must time out and return false.
  EXPECT_FALSE(s.WaitFor(5ms));
  s.Fire();
  s.Fire();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(calls, 1);
  s.OnFire([&] { ++calls; });  // already fired: runs at once
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(s.Fired());
}

}  // namespace
}  // namespace ombrix::base
