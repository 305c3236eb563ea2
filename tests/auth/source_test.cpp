// The token source against a token endpoint that counts its refreshes, with the clock held
// still.
#include "auth/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/json_full.h"
#include "http_server.h"
#include "manual_clock.h"

namespace ombrix::auth {
namespace {

using testing::Answer;
using testing::HttpServer;

// The manual clock starts here and moves only when a test advances it, so expiry times can be
// compared exactly, with no tolerance.
const base::Time kNow = base::Time::FromUTC(base::Time::Point(std::chrono::seconds(1'800'000'000)));

// `in` may be zero or negative: the tokens are then already due at kNow. AT0 and RT0 can't come
// from the endpoint, whose numbering starts at 1, so a test can tell an old token from a refreshed
// one.
Tokens Expiring(std::chrono::seconds in) {
  return Tokens{"AT0", "RT0", kNow.Add(in), "a@b.c", "S"};
}

// Runs `fn` on a thread of its own and fails the whole run when it does not return in time:
// a deadlock must not hang the suite.
template <class Fn>
void WithinTime(Fn fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    fn();
    // Reached only once `fn` has returned, so the wait below measures the whole call.
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    // Returning is no option here: the stuck worker still uses `done` and `fn` by reference, and
    // joining it would hang.
    std::abort();
  }
  worker.join();
}

// Points a client at the local server and the manual clock, and records every save made by sources
// from Make. Refreshes are counted by the endpoint itself, so a test can tell a cached token from
// a fetched one.
class SourceTest : public ::testing::Test {
 protected:
  SourceTest() {
    client_.issuer = server_.Url("");
    client_.clock = clock_;
    Provider(200, "");
  }

  // The token endpoint answers `status` with `body`, or with fresh tokens when `body` is
  // empty and the status is 200.
  void Provider(int status, std::string body) {
    // `status` and `body` are captured by value because the handler runs long after this call has
    // returned. A test calls Provider again to change the answer midway; the count carries on.
    server_.Handle("POST", "/oauth2/token", [this, status, body](const testing::Request&) {
      // Counted before the answer is chosen, so failed refreshes take a number too. The local `n`
      // keeps both tokens of one answer on the same number.
      int n = ++refreshes_;
      if (!body.empty() || status != 200) return Answer(status, body);
      return Answer(200, base::Compact({{"access_token", "AT" + std::to_string(n)},
                                        {"refresh_token", "RT" + std::to_string(n)},
                                        {"expires_in", 3600}}));
    });
  }

  // The save callback locks because a source may run it on whichever thread called Token. It
  // refers to the fixture, so the source must not outlive the test.
  std::unique_ptr<Source> Make(std::optional<Tokens> initial) {
    return std::make_unique<Source>(
        client_,
        [this](const std::optional<Tokens>& t) {
          std::lock_guard lock(mu_);
          saved_.push_back(t);
        },
        std::move(initial));
  }
  std::vector<std::optional<Tokens>> Saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }

  std::shared_ptr<ombrix::testing::ManualClock> clock_ =
      std::make_shared<ombrix::testing::ManualClock>(kNow);
  HttpServer server_;
  Client client_;
  // Atomic because the handler increments it while the test thread reads and resets it.
  std::atomic<int> refreshes_{0};
  std::mutex mu_;
  std::vector<std::optional<Tokens>> saved_;
};

// The same session ages on the clock: its token is handed out until the margin is reached,
// and the refreshed one expires counted from the time of the refresh.
TEST_F(SourceTest, TheTokenAgesOnTheClock) {
  auto source = Make(Expiring(std::chrono::hours(1)));
  auto token = [&]() -> std::string {
    auto t = source->Token(base::Context::Background());
    return t.ok() ? *t : t.error().text();
  };
  EXPECT_EQ(token(), "AT0");
  // Two minutes are left after this step and exactly 60 s after the next, which is where the
  // refresh starts.
  clock_->Advance(std::chrono::minutes(58));
  EXPECT_EQ(token(), "AT0");
  clock_->Advance(std::chrono::minutes(1));
  EXPECT_EQ(token(), "AT1");
  // The refresh happens at 59 min and grants 3600 s, so the expiry is 1 h 59 min after kNow, not
  // two hours.
  EXPECT_EQ(source->Session()->expiry, kNow.Add(std::chrono::minutes(59) + std::chrono::hours(1)));
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(SourceTest, RefreshesWithinTheSixtySecondMargin) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> expires_in;  // none: the zero time
    bool refreshed;
  };
  const Case cases[] = {
      {"61 s left", std::chrono::seconds(61), false},
      {"an hour left", std::chrono::hours(1), false},
      {"60 s left", std::chrono::seconds(60), true},
      {"expired", std::chrono::seconds(-10), true},
      {"zero time", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting the count lets each refreshed case expect AT1, whatever ran before it.
    refreshes_ = 0;
    saved_.clear();
    Tokens t = Expiring(c.expires_in.value_or(std::chrono::seconds(0)));
    // A default time must count as expired, not as a token that never expires.
    if (!c.expires_in) t.expiry = base::Time();
    auto source = Make(t);

    auto token = source->Token(base::Context::Background());
    ASSERT_TRUE(token.ok()) << token.error();
    if (c.refreshed) {
      EXPECT_EQ(*token, "AT1");
      EXPECT_EQ(refreshes_, 1);
      // The endpoint's answer carries only the tokens and the lifetime, so the last two values
      // must be taken over from the old session.
      Tokens want{"AT1", "RT1", kNow.Add(std::chrono::hours(1)), "a@b.c", "S"};
      EXPECT_EQ(source->Session(), want);
      EXPECT_THAT(Saved(), ::testing::ElementsAre(want));
    } else {
      EXPECT_EQ(*token, "AT0");
      EXPECT_EQ(refreshes_, 0);
      EXPECT_TRUE(Saved().empty());
    }
  }
}

TEST_F(SourceTest, FailedRefreshKeepsTheTokensForTheNextTry) {
  // A 503 says nothing about the refresh token, so the session stays and nothing is saved.
  // Contrast the 400 with invalid_grant, which ends the session.
  Provider(503, "down");
  auto source = Make(Expiring(std::chrono::seconds(0)));
  auto token = source->Token(base::Context::Background());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().text(), "HTTP 503 from /oauth2/token");
  EXPECT_EQ(source->Session(), Expiring(std::chrono::seconds(0)));
  EXPECT_TRUE(Saved().empty());

  Provider(200, "");
  token = source->Token(base::Context::Background());
  ASSERT_TRUE(token.ok()) << token.error();
  // The failed request was number 1, so the successful retry gets number 2.
  EXPECT_EQ(*token, "AT2");
  EXPECT_EQ(refreshes_, 2);
}

TEST_F(SourceTest, RefusedRefreshSignsOut) {
  struct Case {
    const char* name;
    Tokens tokens;
    int requests;
  };
  Tokens no_refresh = Expiring(std::chrono::seconds(0));
  // Without a refresh token the source must sign out by itself, with no request sent.
  no_refresh.refresh_token.clear();
  const Case cases[] = {
      {"provider refuses", Expiring(std::chrono::seconds(0)), 1},
      {"nothing to refresh with", no_refresh, 0},
  };
  Provider(400, R"({"error":"invalid_grant","error_description":"revoked"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refreshes_ = 0;
    saved_.clear();
    auto source = Make(c.tokens);
    auto token = source->Token(base::Context::Background());
    ASSERT_FALSE(token.ok());
    EXPECT_TRUE(token.error().Is(ErrSignedOut));
    EXPECT_EQ(source->Session(), std::nullopt);
    EXPECT_THAT(Saved(), ::testing::ElementsAre(std::nullopt));
    EXPECT_EQ(refreshes_, c.requests);
    // The signed-out state lasts: a second call gives the same error and doesn't ask the provider
    // again.
    EXPECT_TRUE(source->Token(base::Context::Background()).error().Is(ErrSignedOut));
    EXPECT_EQ(refreshes_, c.requests);
  }
}

TEST_F(SourceTest, SaveRunsAfterTheLockIsReleased) {
  std::optional<Tokens> seen;
  // Declared before it is assigned so that the callback can reach the source it belongs to. That
  // works only because constructing a source doesn't save: the pointer is still null then.
  std::unique_ptr<Source> source;
  source = std::make_unique<Source>(
      client_,
      [&](const std::optional<Tokens>& t) {
        seen = source->Session();  // would deadlock while the source held its lock
        EXPECT_EQ(seen, t);
      },
      Expiring(std::chrono::seconds(0)));
  WithinTime([&] { EXPECT_TRUE(source->Token(base::Context::Background()).ok()); });
  // WithinTime has joined its worker, so reading what the callback wrote there needs no lock.
  EXPECT_EQ(seen->access_token, "AT1");

  WithinTime([&] { source->Set(Expiring(std::chrono::hours(2))); });
  EXPECT_EQ(seen, Expiring(std::chrono::hours(2)));

  Provider(400, R"({"error":"invalid_grant"})");
  // The session set above has two hours left; without this call Token would return AT0 and never
  // meet the refusal.
  source->Invalidate();
  WithinTime([&] { EXPECT_FALSE(source->Token(base::Context::Background()).ok()); });
  EXPECT_EQ(seen, std::nullopt);
}

TEST_F(SourceTest, SavesArriveInTheOrderOfTheChanges) {
  // A sign-out lands while the refreshed tokens are still being saved (a slow disk): the
  // record must end up without a session, as the source does.
  std::vector<std::optional<Tokens>> recorded;
  std::mutex recorded_mu;
  Source source(
      client_,
      [&](const std::optional<Tokens>& t) {
        if (t && t->access_token == "AT1")
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Locked only after the sleep. Held during it, this mutex would itself make the later save
        // wait and hide a source that saves out of order.
        std::lock_guard lock(recorded_mu);
        recorded.push_back(t);
      },
      Expiring(std::chrono::seconds(0)));
  std::thread refresher([&] { EXPECT_TRUE(source.Token(base::Context::Background()).ok()); });
  // The new token becomes visible before its save has finished, so leaving this loop normally
  // means the slow save is still to end. The sign-out below then has to queue behind it; saved
  // independently, it would be recorded first and AT1 last.
  while (source.Session() && source.Session()->access_token == "AT0") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  source.Set(std::nullopt);
  refresher.join();
  EXPECT_EQ(source.Session(), std::nullopt);
  std::lock_guard lock(recorded_mu);
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back(), std::nullopt);
}

TEST_F(SourceTest, ConcurrentCallersShareOneRefresh) {
  auto source = Make(Expiring(std::chrono::seconds(0)));
  std::vector<std::thread> callers;
  // Sized up front so that each thread writes its own element and no lock is needed.
  std::vector<std::string> tokens(8);
  for (size_t i = 0; i < tokens.size(); ++i) {
    callers.emplace_back([&, i] {
      auto t = source->Token(base::Context::Background());
      tokens[i] = t.ok() ? *t : t.error().text();
    });
  }
  for (auto& t : callers) t.join();
  // One caller refreshes and the others take its result. A second refresh would show up as a count
  // of 2, an AT2 among the tokens or another save.
  EXPECT_EQ(refreshes_, 1);
  EXPECT_THAT(tokens, ::testing::Each("AT1"));
  EXPECT_EQ(Saved().size(), 1u);
}

TEST_F(SourceTest, InvalidateMakesTheNextTokenRefresh) {
  auto source = Make(Expiring(std::chrono::hours(1)));
  source->Invalidate();
  EXPECT_TRUE(Saved().empty());
  // Invalidate only resets the expiry: the session survives, and nothing is saved until the
  // refresh that follows.
  EXPECT_EQ(source->Session()->expiry, base::Time());
  EXPECT_EQ(*source->Token(base::Context::Background()), "AT1");
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(SourceTest, WithoutASession) {
  auto source = Make(std::nullopt);
  source->Invalidate();
  EXPECT_EQ(source->Session(), std::nullopt);
  EXPECT_TRUE(source->Token(base::Context::Background()).error().Is(ErrSignedOut));
  EXPECT_TRUE(Saved().empty());
  EXPECT_EQ(refreshes_, 0);

  source->Set(Expiring(std::chrono::hours(1)));
  EXPECT_EQ(*source->Token(base::Context::Background()), "AT0");
  source->Set(std::nullopt);
  EXPECT_TRUE(source->Token(base::Context::Background()).error().Is(ErrSignedOut));
  // Set saves on each call, a sign-out included, while handing out a cached token or failing
  // without a session adds no save.
  EXPECT_THAT(Saved(), ::testing::ElementsAre(Expiring(std::chrono::hours(1)), std::nullopt));
}

// A token endpoint that holds every refresh until the test lets it answer.
class HeldRefresh : public SourceTest {
 protected:
  // Runs after the base constructor and takes the place of its handler, so refreshes_ isn't
  // counted here.
  HeldRefresh() {
    server_.Handle("POST", "/oauth2/token", [this](const testing::Request&) {
      // A promise can be set only once, so a test on this fixture may cause just one refresh.
      entered_.set_value();
      released_.wait();
      return Answer(200, R"({"access_token":"AT1","refresh_token":"RT1","expires_in":3600})");
    });
  }
  std::promise<void> entered_;
  std::promise<void> release_;
  // Must stay declared after release_, because members are initialised in that order and this one
  // takes its future.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(HeldRefresh, TheSessionCanBeReadWhileARefreshIsOut) {
  auto source = Make(Expiring(std::chrono::seconds(0)));
  // The async policy matters: a deferred call would not start until get(), and the wait for the
  // request would never end.
  auto token =
      std::async(std::launch::async, [&] { return source->Token(base::Context::Background()); });
  entered_.get_future().wait();
  // The endpoint won't answer before release_ is set, so a Session that waited for the refresh
  // could not return and would be reported as a deadlock.
  WithinTime([&] { EXPECT_EQ(source->Session()->access_token, "AT0"); });
  release_.set_value();
  EXPECT_EQ(*token.get(), "AT1");
  EXPECT_EQ(source->Session()->refresh_token, "RT1");
}

TEST_F(HeldRefresh, ASignOutDuringARefreshIsNotUndoneByIt) {
  auto source = Make(Expiring(std::chrono::seconds(0)));
  auto token =
      std::async(std::launch::async, [&] { return source->Token(base::Context::Background()); });
  entered_.get_future().wait();
  // The request is already at the endpoint, which will still answer with valid tokens. The source
  // must drop them: the waiting caller gets ErrSignedOut, and the one save is that of this
  // sign-out.
  source->Set(std::nullopt);
  release_.set_value();
  EXPECT_TRUE(token.get().error().Is(ErrSignedOut));
  EXPECT_EQ(source->Session(), std::nullopt);
  EXPECT_THAT(Saved(), ::testing::ElementsAre(std::nullopt));
}

}  // namespace
}  // namespace ombrix::auth
