/*
 * Checks how the update client asks a feed for a newer version and reads the answer. FakeFeed
 * supplies a ready configuration, serves the offer or raw answer a test sets, and records the last
 * query and user agent. Check has three outcomes: a failure, success without an update, and
 * success with one, so tests look at the Result first and then at the optional inside it.
 */
#include <gtest/gtest.h>

#include "apps/client.h"
#include "base/context.h"
#include "fake_feed.h"

namespace ombrix::apps {
namespace {

using testing::FakeFeed;

const base::Context kBg = base::Context::Background();

// Sends one offer through the feed and back and compares the fields, including text that isn't
// ASCII.
TEST(Check, AsksWithTheConfiguredQueryAndReadsTheOffer) {
  FakeFeed feed;
  Update offer;
  offer.version_code = 5003;
  offer.version_name = "v0.5.3";
  offer.channel = "stable";
  offer.changelog = "Исправления";
  offer.mandatory = true;
  offer.published_at = *base::Time::Parse("2026-01-02T03:04:05Z");
  // Add makes the feed hold the file and returns the artifact that describes it, which is compared
  // with the received one further down.
  offer.artifacts = {feed.Add("a.deb", "bytes")};
  feed.Offer(offer);

  Config config = feed.ClientConfig("0.5.2");
  config.kinds = {"deb", "tar.gz", "zip"};
  config.identifier = "net.ombrix.connect";
  config.user_agent = "Ombrix-Connect/0.5.2";
  auto got = Client::New(config).Check(kBg);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  // The first star opens the Result and the second the optional; both were asserted above.
  const Update& u = **got;
  EXPECT_EQ(u.version_name, "v0.5.3");
  EXPECT_EQ(u.version_code, 5003);
  EXPECT_EQ(u.changelog, "Исправления");
  EXPECT_TRUE(u.mandatory);
  EXPECT_EQ(u.published_at, offer.published_at);
  ASSERT_EQ(u.artifacts.size(), 1u);
  EXPECT_EQ(u.artifacts[0], offer.artifacts[0]);

  // The parameters are expected in alphabetical order, and the kinds as one value, so their commas
  // are sent as %2C.
  EXPECT_EQ(feed.LastQuery(),
            std::string("arch=") + kArch + "&channel=stable&kind=deb%2Ctar.gz%2Czip&version=0.5.2");
  EXPECT_EQ(feed.LastUserAgent(), "Ombrix-Connect/0.5.2");
  EXPECT_EQ(feed.server().Hits("GET",
                               std::string("/api/v1/updates/") + kPlatform + "/net.ombrix.connect"),
            1);
}

// Spaces and slashes in the platform and identifier must stay inside their segment: "a b/c" is
// sent as "a%20b%2Fc".
TEST(Check, EscapesPathSegmentsAndLeavesKindOutWhenAny) {
  FakeFeed feed;
  feed.OfferNothing();
  Config config = feed.ClientConfig("1.2.3");
  config.base_url += "/";  // a trailing slash is dropped
  config.identifier = "a b/c";
  config.platform = "win dows";
  auto got = Client::New(config).Check(kBg);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(feed.server().Hits("GET", "/api/v1/updates/win%20dows/a%20b%2Fc"), 1);
  // With no kinds configured, the parameter is missing altogether instead of being sent empty.
  EXPECT_EQ(feed.LastQuery(), std::string("arch=") + kArch + "&channel=stable&version=1.2.3");
  // The name used when the configuration sets no user agent.
  EXPECT_EQ(feed.LastUserAgent(), "ombrix-relkit");
}

// A 204 is the normal "nothing new". An error answer is shown with its code and message if it has
// both, as the 403 does; the 503 has a message but no code and shrinks to "apps: HTTP 503". A 200
// must list at least one file, since an update without files can't be installed.
TEST(Check, AnswersOtherThanAnOffer) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: no update and no failure
  } cases[] = {
      {204, "", ""},
      {404, R"({"code":"not_found","message":"no such app"})", "apps: package not found"},
      {403, R"({"code":"forbidden","message":"no such channel"})",
       "apps: 403 forbidden: no such channel"},
      {500, "<html>oops</html>", "apps: HTTP 500"},
      {503, R"({"message":"busy"})", "apps: HTTP 503"},
      {200, R"({"version_name":"v9.9.9","artifacts":[]})", "apps: check: update without files"},
      {200, R"({"version_name":"v9.9.9"})", "apps: check: update without files"},
      {200, "not json", "apps: check: bad answer: "},
      {200, R"({"version_code":"big","artifacts":[{}]})", "apps: check: bad answer: "},
      {200, R"({"artifacts":[{"size_bytes":"x"}]})", "apps: check: bad answer: "},
  };
  FakeFeed feed;
  // One client serves the whole table, so a failed check must not spoil the ones after it.
  Client client = Client::New(feed.ClientConfig("0.5.2"));
  for (const Case& c : cases) {
    feed.Answer(c.status, c.body);
    auto got = client.Check(kBg);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.status << ": " << got.error();
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.status << " " << c.body;
    // Compares just the start, which leaves the decoder's own wording after "bad answer: " open.
    EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << got.error();
    // Callers tell an unknown package by this error value, not by its text.
    if (c.status == 404) {
      EXPECT_TRUE(got.error().Is(ErrNotFound));
    }
    if (c.status == 403) {
      const FeedError* e = got.error().As<FeedError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status, 403);
      EXPECT_EQ(e->code, "forbidden");
    }
  }
}

// Covers failures without an HTTP answer: a version refused before sending, an address where
// nothing is expected to listen, and a certificate the client doesn't trust.
TEST(Check, RefusesABadVersionWithoutAskingAndReportsTransportFailures) {
  FakeFeed feed;
  auto bad = Client::New(feed.ClientConfig("dev")).Check(kBg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "apps: version \"dev\" is not MAJOR.MINOR.PATCH");
  // No query was recorded, so the bad version was caught before any request.
  EXPECT_EQ(feed.LastQuery(), "");

  Config closed = feed.ClientConfig("0.5.2");
  closed.base_url = "https://127.0.0.1:9/api";
  auto down = Client::New(closed).Check(kBg);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text().rfind("apps: check: ", 0), 0u) << down.error();
  EXPECT_NE(down.error().As<http::TransportFailure>(), nullptr);

  Config untrusted = feed.ClientConfig("0.5.2");
  // Without the feed's CA file its certificate can't be verified, so the connection fails even
  // though the feed is running.
  untrusted.http_client.ca_file.clear();
  auto tls = Client::New(untrusted).Check(kBg);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().text().rfind("apps: check: ", 0), 0u) << tls.error();
}

}  // namespace
}  // namespace ombrix::apps
