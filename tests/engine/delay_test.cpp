// Delay through a temporary core instance with a "freedom" outbound, against local servers.
#include <gtest/gtest.h>

#include "base/json_full.h"
#include "corecfg/corecfg.h"
#include "engine/engine.h"
#include "loopback.h"

namespace ombrix::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing_peers;

// EXPECT_TRUE records a failed build without leaving the function, so the caller still gets a
// string and runs on to its own checks.
std::string FreedomProbe() {
  auto doc = corecfg::Probe({"direct", R"({"protocol": "freedom"})"_json}, {});
  EXPECT_TRUE(doc.ok());
  return doc.ok() ? *doc : "";
}

std::string url(const Server& s, const char* host = "127.0.0.1") {
  return "http://" + std::string(host) + ":" + std::to_string(s.port()) + "/generate_204";
}

TEST(Delay, AnsweredGivesTheElapsedTime) {
  Server no_content(answer(204));
  Server redirect(answer(302));
  // A redirect counts as an answer just as 204 does, so both servers must yield a time.
  for (const Server* s : {&no_content, &redirect}) {
    auto start = std::chrono::steady_clock::now();
    auto d = Delay(base::Context::Background(), FreedomProbe(), url(*s), 3s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_GT(d->count(), 0);
    // The outer clock starts before Delay is called and stops after it returns, so a reported time
    // above it could not be real.
    EXPECT_LE(*d, took);
  }
  // The name is left to the core to resolve.
  auto named = Delay(base::Context::Background(), FreedomProbe(), url(no_content, "localhost"), 3s);
  EXPECT_TRUE(named.ok()) << named.error().text();
}

TEST(Delay, ErrorStatusesFail) {
  // One client error and one server error; the text must be exactly the code, such as "HTTP 503".
  for (int status : {400, 503}) {
    Server s(answer(status));
    auto d = Delay(base::Context::Background(), FreedomProbe(), url(s), 3s);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "HTTP " + std::to_string(status));
  }
}

TEST(Delay, NoAnswerBeforeTheDeadlineIsATimeout) {
  Server s(silent);
  auto start = std::chrono::steady_clock::now();
  auto d = Delay(base::Context::Background(), FreedomProbe(), url(s), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "timeout");
  // The bound sits 100ms under the 300ms limit, leaving room for timer slack while still catching
  // an immediate failure.
  EXPECT_GE(took, 200ms) << "it gave up long before the deadline";

  // The caller's own deadline counts the same.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(200ms);
  // The 10s argument is far beyond the context's 200ms, so a timeout here can only come from the
  // context.
  auto early = Delay(ctx, FreedomProbe(), url(s), 10s);
  ctx.DoneSignal().WaitFor(5s);
  cancel();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "timeout");
}

TEST(Delay, OtherFailures) {
  uint16_t closed_port = 0;
  // ListenLoopback fills in closed_port, and closing its socket at once leaves a port number where
  // nothing listens.
  close(ListenLoopback(closed_port));
  auto refused = Delay(base::Context::Background(), FreedomProbe(),
                       "http://127.0.0.1:" + std::to_string(closed_port) + "/", 3s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text(), "timeout");
  EXPECT_EQ(refused.error().text().find(" > "), std::string::npos) << refused.error().text();

  auto bad = Delay(base::Context::Background(),
                   R"({"outbounds": [{"tag": "proxy", "protocol": "warp-drive"}]})",
                   "http://127.0.0.1/", 3s);
  ASSERT_FALSE(bad.ok());
  // The message must still name the unknown protocol, though it may not contain the " > " chain
  // checked next.
  EXPECT_NE(bad.error().text().find("warp-drive"), std::string::npos);
  EXPECT_EQ(bad.error().text().find(" > "), std::string::npos) << bad.error().text();

  // This local hides the url() helper for the rest of the test.
  auto url = Delay(base::Context::Background(), FreedomProbe(), "not a url", 3s);
  EXPECT_FALSE(url.ok());
}

}  // namespace
}  // namespace ombrix::engine
