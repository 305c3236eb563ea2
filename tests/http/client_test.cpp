/*
 * Runs the HTTP client against servers started inside the tests and compares what each side saw. A
 * server gets a fixed answer through Set or a computed one through Handle, and Url turns a path
 * into the address to request. The tests keep two outcomes apart: an answer with a status, even a
 * 302, is a success, while a failed exchange gives an error, which holds a TransportFailure when
 * the fault lies below HTTP.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "http_server.h"
#include "temp_dir.h"

namespace ombrix::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::HttpServer;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswerHeaders) {
  HttpServer server;
  testing::Request seen;
  server.Handle("PUT", "/thing", [&](const testing::Request& r) {
    seen = r;
    Answer a{201, "made"};
    a.headers = {{"X-Count", "7"}};
    return a;
  });
  Client client;
  client.user_agent = "probe/1";
  auto res = client.Do(base::Context::Background(),
                       Request{.method = "PUT",
                               .url = server.Url("/thing?x=1"),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = R"({"a":1})"});
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "made");
  // Sent as X-Count and found as x-count: names match whatever their case, and an absent one reads
  // as empty text, not as an error.
  EXPECT_EQ(res->Header("x-count"), "7");
  EXPECT_EQ(res->Header("absent"), "");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.Header("content-type"), "application/json");
  EXPECT_EQ(seen.Header("user-agent"), "probe/1");
  // A client may add Expect: 100-continue by itself and then wait for an interim answer; no such
  // header may go out here.
  EXPECT_EQ(seen.Header("expect"), "");
}

TEST(HttpClient, BodyIsCutAtTheLimit) {
  HttpServer server;
  server.Set("GET", "/ten", Answer{200, std::string(10, 'x')});
  // Truncated means that bytes were dropped, not that the limit was reached: ten bytes under a
  // limit of 10 stay whole, under 9 they lose one and set the flag.
  struct Case {
    size_t limit;
    size_t kept;
    bool truncated;
  } cases[] = {{10, 10, false}, {9, 9, true}, {1, 1, true}};
  for (const Case& c : cases) {
    auto res = Client{}.Do(base::Context::Background(),
                           Request{.url = server.Url("/ten"), .limit = c.limit});
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->body.size(), c.kept) << c.limit;
    EXPECT_EQ(res->truncated, c.truncated) << c.limit;
  }
}

TEST(HttpClient, SinkGetsTheBodyInPiecesWithTheStatusAndCanStopIt) {
  HttpServer server;
  std::string big(300000, 'a');
  // The repeating alphabet makes a lost or swapped piece show up in the comparison; a run of equal
  // letters would hide a swap.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  server.Set("GET", "/big", Answer{206, big});
  std::string got;
  long seen_status = 0;
  int pieces = 0;
  auto sink = [&](long status, std::string_view piece) {
    seen_status = status;
    ++pieces;
    got.append(piece);
    return base::Error();
  };
  auto res = Client{}.Do(base::Context::Background(),
                         Request{.url = server.Url("/big"), .limit = 1 << 20, .sink = sink});
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(got, big);
  EXPECT_EQ(seen_status, 206);
  EXPECT_GT(pieces, 1);
  // With a sink the body goes there alone. The limit of 1 << 20 = 1048576 bytes lies above the
  // 300000 sent, so nothing is cut.
  EXPECT_TRUE(res->body.empty());
  EXPECT_FALSE(res->truncated);

  got.clear();
  res = Client{}.Do(base::Context::Background(),
                    Request{.url = server.Url("/big"), .limit = 1001, .sink = sink});
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(got, big.substr(0, 1001));
  EXPECT_TRUE(res->truncated);

  const base::Error full = base::Error::New("disk full");
  // An error from the sink ends the transfer and can be found again with Is. It carries no
  // transport mark, since the network did not fail.
  res = Client{}.Do(
      base::Context::Background(),
      Request{.url = server.Url("/big"), .sink = [&](long, std::string_view) { return full; }});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(full)) << res.error();
  EXPECT_EQ(res.error().As<TransportFailure>(), nullptr);
}

TEST(HttpClient, DeleteWithoutBodyAndAnUnfollowedRedirect) {
  HttpServer server;
  server.Set("DELETE", "/item", Answer{204});
  server.Set("GET", "/old", Answer{302, "", "/new"});
  auto del = Client{}.Do(base::Context::Background(),
                         Request{.method = "DELETE", .url = server.Url("/item")});
  ASSERT_TRUE(del.ok()) << del.error();
  EXPECT_EQ(del->status, 204);
  EXPECT_EQ(server.Hits("DELETE", "/item"), 1);

  auto moved = Client{}.Do(base::Context::Background(), Request{.url = server.Url("/old")});
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->location, server.Url("/new"));
}

TEST(HttpClient, FailuresBelowHttpAreMarkedAsTransportFailures) {
  HttpServer tls(true);
  tls.Set("GET", "/", Answer{200, "hello"});
  testing::TempDir dir;
  std::string ca = (dir.path() / "ca.pem").string();
  // The temporary stream closes at the end of this statement, so the certificate is on disk before
  // the client opens the file.
  std::ofstream(ca) << tls.CertificatePem();

  Client trusting;
  trusting.ca_file = ca;
  auto ok = trusting.Do(base::Context::Background(), Request{.url = tls.Url("/")});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "hello");

  auto untrusted = Client{}.Do(base::Context::Background(), Request{.url = tls.Url("/")});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().As<TransportFailure>(), nullptr);

  auto refused = Client{}.Do(base::Context::Background(), Request{.url = "http://127.0.0.1:9/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().As<TransportFailure>(), nullptr);
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the address.
  EXPECT_EQ(refused.error().text().rfind("http://127.0.0.1:9/: ", 0), 0u) << refused.error();
}

TEST(HttpClient, EndsWithTheContextOrItsOwnTimeout) {
  HttpServer server;
  server.Set("GET", "/stall", Answer{200, "", "", true});

  auto [limited, cancel] = base::Context::Background().WithTimeout(200ms);
  auto res = Client{}.Do(limited, Request{.url = server.Url("/stall")});
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(base::ErrDeadlineExceeded)) << res.error();
  EXPECT_NE(res.error().As<TransportFailure>(), nullptr);

  // The client's own timeout gives a transport failure but not ErrDeadlineExceeded, so a caller
  // can tell a slow server from its own expired context.
  Client impatient;
  impatient.timeout = 200ms;
  auto late = impatient.Do(base::Context::Background(), Request{.url = server.Url("/stall")});
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().As<TransportFailure>(), nullptr);
  EXPECT_FALSE(late.error().Is(base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace ombrix::http
