/*
 * Drives the API client against local servers and checks both what it sends and how it reports
 * each outcome. ClientAt aims a client at a plain HTTP server whose answers a test sets by hand;
 * ClientOf aims one at the fake account API and makes it trust the fake's certificate.
 * Operations() lets a test run the same check over every call. The failures fall into separate
 * kinds: ErrUnauthorized, a refusal of type Error with a status and code, a body that doesn't
 * decode, and http::TransportFailure when no answer arrives. Several tests assert that a failure
 * is not of a neighbouring kind.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <optional>

#include "base/json_full.h"
#include "fake_account.h"
#include "http/url.h"
#include "http_server.h"
#include "ombrix/build_settings.h"

namespace ombrix::api {
namespace {

using ombrix::testing::Answer;
using ombrix::testing::FakeAccountAPI;
using ombrix::testing::HttpServer;

// Failure texts are searched for this value, so it has to stay distinctive and out of the URLs and
// bodies used below.
constexpr const char* kToken = "tok-SECRET-4711";
// 8 * 1024 * 1024 bytes, the largest answer body the client is expected to keep.
constexpr size_t kLimit = 8'388'608;

// Takes the base up to and including "/api" for the plain server; the client appends "/v1/...".
// The callback holds its own copy of the token, so it stays valid after the argument is gone.
Client ClientAt(const std::string& base, const std::string& token = kToken) {
  Client c;
  c.base = base;
  c.token = [token](const base::Context&) -> base::Result<std::string> { return token; };
  c.user_agent = "OmbrixConnect/v9.8.7 (windows)";
  return c;
}

// Without the CA file the client would refuse the fake's certificate, as
// UntrustedCertificateIsRefused shows.
Client ClientOf(const FakeAccountAPI& fake, const std::string& token = kToken) {
  Client c = ClientAt(fake.Base(), token);
  c.http.ca_file = fake.CAFile();
  return c;
}

// Handed to the fake as its token check: a client built with the default token passes, one built
// with "expired-token" does not.
bool ValidToken(const std::string& t) { return t == kToken; }

// Every operation, reduced to its failure.
struct Operation {
  const char* name;
  std::function<base::Error(const Client&)> run;
};

// Built once on first use and shared by the tests that loop over it. The calls that need an
// existing device name "dev-1", so a test that counts hits or seeds the fake has to use that same
// identifier.
const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"Me", [](const Client& c) { return c.Me({}).error(); }},
      {"CreateDevice",
       [](const Client& c) { return c.CreateDevice({}, "Desk", "windows", "inst").error(); }},
      {"DeleteDevice", [](const Client& c) { return c.DeleteDevice({}, "dev-1"); }},
      {"CoreConfigs", [](const Client& c) { return c.CoreConfigs({}, "dev-1").error(); }},
  };
  return ops;
}

// Runs one call per row against a server that knows only that row's method and path, then compares
// the captured request with the row. A wrong method or path therefore shows up as a failed call
// before any header is looked at.
TEST(ClientRequest, EachOperationSendsItsRequest) {
  struct Case {
    const char* name;
    const char* method;
    // The handler is registered under the path alone, while the captured request is compared with
    // the full target. The two differ for the configs row, which adds "?format=...".
    std::string path;    // as sent
    std::string target;  // path and query
    std::function<base::Error(const Client&)> run;
    std::optional<base::Json> body;
    Answer answer;
  };
  // The identifier passed in is "a/b". Its slash has to travel as %2F, or it would split into two
  // path segments and name another resource.
  const std::string configs = "/api/v1/me/devices/a%2Fb/config";
  const Case cases[] = {
      {"me", "GET", "/api/v1/me", "/api/v1/me", [](const Client& c) { return c.Me({}).error(); },
       std::nullopt, Answer(200, "{}")},
      {"create", "POST", "/api/v1/me/devices", "/api/v1/me/devices",
       [](const Client& c) { return c.CreateDevice({}, "Desk PC", "windows", "inst-1").error(); },
       base::Json{{"name", "Desk PC"}, {"platform", "windows"}, {"install_id", "inst-1"}},
       Answer(201, R"({"id":"dev-1"})")},
      {"create without install id", "POST", "/api/v1/me/devices", "/api/v1/me/devices",
       [](const Client& c) { return c.CreateDevice({}, "Desk PC", "windows", "").error(); },
       base::Json{{"name", "Desk PC"}, {"platform", "windows"}}, Answer(201, R"({"id":"dev-1"})")},
      {"delete", "DELETE", "/api/v1/me/devices/a%2Fb%20c+d", "/api/v1/me/devices/a%2Fb%20c+d",
       [](const Client& c) { return c.DeleteDevice({}, "a/b c+d"); }, std::nullopt, Answer(204)},
      {"configs", "GET", configs, configs + "?format=" + http::QueryEscape(settings::kConfigFormat),
       [](const Client& c) { return c.CoreConfigs({}, "a/b").error(); }, std::nullopt,
       Answer(200, "[]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row, so no handler from an earlier row can answer.
    HttpServer server;
    // Guards `seen`, which the server's handler writes while the test body waits for the call to
    // return.
    std::mutex mu;
    std::optional<ombrix::testing::Request> seen;
    server.Handle(c.method, c.path, [&](const ombrix::testing::Request& r) {
      std::lock_guard lock(mu);
      seen = r;
      return c.answer;
    });

    base::Error err = c.run(ClientAt(server.Url("/api")));
    ASSERT_TRUE(err.ok()) << err;
    std::lock_guard lock(mu);
    // An assertion rather than an expectation, because the lines below dereference `seen`.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->target, c.target);
    EXPECT_EQ(seen->Header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(seen->Header("accept"), "application/json");
    EXPECT_EQ(seen->Header("user-agent"), "OmbrixConnect/v9.8.7 (windows)");
    // Bodies are compared as parsed JSON, so spacing in the sent text doesn't matter. The row
    // without an install id expects that member to be left out entirely, not sent as an empty
    // string.
    if (c.body) {
      EXPECT_EQ(seen->Header("content-type"), "application/json");
      auto sent = base::ParseJson(seen->body);
      ASSERT_TRUE(sent.ok()) << seen->body;
      EXPECT_EQ(*sent, *c.body);
    } else {
      // Calls without a body must not announce a content type either.
      EXPECT_EQ(seen->Header("content-type"), "");
      EXPECT_EQ(seen->body, "");
    }
  }
}

// The token is fetched before the request goes out, so a failing callback has to stop the call
// there. Its error must come back as it was, without a prefix, for callers to recognise it.
TEST(ClientRequest, TokenFailureIsReturnedUnchangedAndNothingIsSent) {
  const base::Error signed_out = base::Error::New("signed out");
  HttpServer server;
  std::atomic<int> sent = 0;
  server.Handle("GET", "/api/v1/me", [&](const auto&) {
    ++sent;
    return Answer(200, "{}");
  });
  Client c = ClientAt(server.Url("/api"));
  c.token = [&](const base::Context&) -> base::Result<std::string> { return signed_out; };
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    base::Error err = op.run(c);
    EXPECT_EQ(err, signed_out);
  }
  EXPECT_EQ(sent, 0);
  // The remaining operations have no handler here, so the server's own hit counts show that they
  // sent nothing.
  EXPECT_EQ(server.Hits("POST", "/api/v1/me/devices"), 0);
  EXPECT_EQ(server.Hits("DELETE", "/api/v1/me/devices/dev-1"), 0);
  EXPECT_EQ(server.Hits("GET", "/api/v1/me/devices/dev-1/config"), 0);
}

// The fake rejects the token in every call, and the client has to turn that into the one
// ErrUnauthorized value with a fixed text, not into a refusal with a code.
TEST(ClientAnswer, UnauthorizedForEveryOperation) {
  FakeAccountAPI fake(ValidToken);
  fake.AddDevice("dev-1", "Desk");
  Client c = ClientOf(fake, "expired-token");
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    base::Error err = op.run(c);
    EXPECT_TRUE(err.Is(ErrUnauthorized)) << err;
    EXPECT_EQ(err.text(), "connect-api: unauthorized");
  }
  // The loop included DeleteDevice for "dev-1"; the device is still listed, so the refused call
  // changed nothing.
  EXPECT_EQ(fake.DeviceIDs(), std::vector<std::string>{"dev-1"});
}

// The code comes from the body when it is a string there, and otherwise becomes "http_" plus the
// status. The text is the body's message, or "connect-api: HTTP <status> <code>" without one. The
// two fall back separately: {"code":5,"message":"bad name"} with status 400 gives code "http_400"
// but keeps the text "bad name". Member names match in any letter case.
TEST(ClientAnswer, RefusalsCarryCodeAndMessage) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {403, R"({"code":"device_limit","message":"Too many devices"})", "device_limit",
       "Too many devices"},
      {404, R"({"code":"not_found"})", "not_found", "connect-api: HTTP 404 not_found"},
      {500, R"({"CODE":"boom","Message":"it broke"})", "boom", "it broke"},
      {502, "<html><body>Bad Gateway</body></html>", "http_502", "connect-api: HTTP 502 http_502"},
      {503, "", "http_503", "connect-api: HTTP 503 http_503"},
      {400, R"({"code":5,"message":"bad name"})", "http_400", "bad name"},
      {409, R"(["code","x"])", "http_409", "connect-api: HTTP 409 http_409"},
  };
  FakeAccountAPI fake(ValidToken);
  Client c = ClientOf(fake);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    fake.FailNext(tc.status, tc.body);
    auto me = c.Me({});
    ASSERT_FALSE(me.ok());
    base::Error err = me.error();
    EXPECT_EQ(err.text(), tc.text);
    const Error* refusal = err.As<Error>();
    // Stops the test here, since the next lines read through the pointer.
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, tc.status);
    EXPECT_EQ(refusal->code, tc.code);
    EXPECT_TRUE(IsCode(err, tc.code));
    // Callers add context as an error travels up, so the code has to be found through a wrapper as
    // well.
    EXPECT_TRUE(IsCode(base::Error::Wrap("account", err), tc.code));
    EXPECT_FALSE(IsCode(err, "other"));
    EXPECT_FALSE(err.Is(ErrUnauthorized));
  }
}

// IsCode looks at the refusal's code, not at the text: a plain error that reads "device_limit"
// doesn't match, nor does the absence of an error.
TEST(ClientAnswer, IsCodeNeedsARefusal) {
  EXPECT_FALSE(IsCode(base::Error(), "http_500"));
  EXPECT_FALSE(IsCode(base::Error::New("device_limit"), "device_limit"));
  EXPECT_FALSE(IsCode(ErrUnauthorized, "unauthorized"));
}

// Status 200 with a body the client can't use. The text starts with "connect-api" and the path
// below the base, so "/api" is missing from it. A created device also needs an identifier, which
// makes an empty body a failure for CreateDevice though not for Me.
TEST(ClientAnswer, SuccessBodyThatDoesNotDecode) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::function<base::Error(const Client&)> run;
    std::string text;  // the whole text, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"GET", "/api/v1/me", "{not json", [](const Client& c) { return c.Me({}).error(); },
       "connect-api /v1/me: "},
      {"GET", "/api/v1/me", R"({"access":{"active":"yes"}})",
       [](const Client& c) { return c.Me({}).error(); },
       "connect-api /v1/me: json: cannot unmarshal string into field active of type bool"},
      {"GET", "/api/v1/me", "[1,2]", [](const Client& c) { return c.Me({}).error(); },
       "connect-api /v1/me: "},
      {"POST", "/api/v1/me/devices", R"({"id":{}})",
       [](const Client& c) { return c.CreateDevice({}, "n", "p", "").error(); },
       "connect-api /v1/me/devices: "},
      // A device without an identifier could never be found again.
      {"POST", "/api/v1/me/devices", R"({"name":"n"})",
       [](const Client& c) { return c.CreateDevice({}, "n", "p", "").error(); },
       "connect-api /v1/me/devices: the answer names no device"},
      {"POST", "/api/v1/me/devices", "",
       [](const Client& c) { return c.CreateDevice({}, "n", "p", "").error(); },
       "connect-api /v1/me/devices: the answer names no device"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    HttpServer server;
    server.Set(tc.method, tc.path, Answer(200, tc.body));
    base::Error err = tc.run(ClientAt(server.Url("/api")));
    ASSERT_FALSE(err.ok());
    // Rows ending in ": " leave the decoder's wording open and ask only that some detail follows
    // the prefix.
    if (tc.text.ends_with(": ")) {
      EXPECT_TRUE(err.text().starts_with(tc.text)) << err;
      EXPECT_GT(err.text().size(), tc.text.size()) << err;
    } else {
      EXPECT_EQ(err.text(), tc.text);
    }
    // The service accepted the request, so this must not look like a refusal with a status and
    // code.
    EXPECT_EQ(err.As<Error>(), nullptr);
  }
}

// An empty body with status 200 counts as a record with nothing set, not as broken JSON.
TEST(ClientAnswer, EmptySuccessBodyIsTheZeroRecord) {
  HttpServer server;
  server.Set("GET", "/api/v1/me", Answer(200, ""));
  auto me = ClientAt(server.Url("/api")).Me({});
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(me->account_id, "");
  EXPECT_TRUE(me->devices.empty());
}

// A member whose text fills the body to exactly `size` bytes.
std::string BodyOfSize(size_t size) {
  // The head is 15 bytes and the tail 2, so `size` must be at least 17; below that the unsigned
  // subtraction would wrap to a huge count.
  std::string head = R"({"account_id":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Checks the limit from both sides, first with a body of exactly kLimit bytes and then with one
// byte more.
TEST(ClientAnswer, BodyIsCutAtEightMebibytes) {
  HttpServer server;
  Client c = ClientAt(server.Url("/api"));

  server.Set("GET", "/api/v1/me", Answer(200, BodyOfSize(kLimit)));
  auto whole = c.Me({});
  ASSERT_TRUE(whole.ok()) << whole.error().text().substr(0, 200);
  // The 17 bytes are the JSON around the text, so every byte of the value arrived.
  EXPECT_EQ(whole->account_id.size(), kLimit - 17);

  // One byte over the limit costs the closing brace, and the rest no longer parses. The cut thus
  // surfaces as a decoding failure.
  server.Set("GET", "/api/v1/me", Answer(200, BodyOfSize(kLimit + 1)));
  auto cut = c.Me({});
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().text().starts_with("connect-api /v1/me: ")) << cut.error();

  // Configurations are handed on as raw text, so here the cut passes without an error: kLimit +
  // 4096 bytes are served and kLimit come back.
  server.Set("GET",
             "/api/v1/me/devices/d/config?format=" + http::QueryEscape(settings::kConfigFormat),
             Answer(200, std::string(kLimit + 4096, ' ')));
  auto configs = c.CoreConfigs({}, "d");
  ASSERT_TRUE(configs.ok()) << configs.error();
  EXPECT_EQ(configs->body.size(), kLimit);
}

// The port of a listener that is gone again: nothing answers there.
unsigned short ClosedPort() {
  // Port 0 lets the system pick a free port. The number is read before the acceptor is destroyed
  // on return, which closes the listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// With no listener there is no status to report, so each operation must yield a TransportFailure
// and no refusal. The token must stay out of the text here too.
TEST(ClientTransport, UnreachableServiceIsATransportFailure) {
  Client c = ClientAt("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api");
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    base::Error err = op.run(c);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.As<http::TransportFailure>(), nullptr) << err;
    EXPECT_EQ(err.As<Error>(), nullptr);
    EXPECT_EQ(err.text().find(kToken), std::string::npos) << err;
  }
}

// Tries two separate limits on a fake that never answers: first the client's own 300 ms timeout,
// then a 200 ms deadline carried by the context.
TEST(ClientTransport, StalledAnswerEndsWithTheClientsTimeLimit) {
  FakeAccountAPI fake(ValidToken);
  fake.Stall(true);
  Client c = ClientOf(fake);
  c.http.timeout = std::chrono::milliseconds(300);
  auto me = c.Me({});
  ASSERT_FALSE(me.ok());
  EXPECT_NE(me.error().As<http::TransportFailure>(), nullptr) << me.error();

  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  // Cleared so that the context's deadline, not the client's timeout, is what ends the second
  // call.
  c.http.timeout = {};
  auto configs = c.CoreConfigs(ctx, "dev-1");
  cancel();
  ASSERT_FALSE(configs.ok());
  EXPECT_NE(configs.error().As<http::TransportFailure>(), nullptr);
  // The deadline stays recognisable inside the transport failure, so a caller can tell its own
  // limit from a broken connection.
  EXPECT_TRUE(configs.error().Is(base::ErrDeadlineExceeded)) << configs.error();
}

TEST(ClientTransport, UntrustedCertificateIsRefused) {
  FakeAccountAPI fake(ValidToken);
  Client c = ClientAt(fake.Base());  // the system's store does not know the fake
  auto me = c.Me({});
  ASSERT_FALSE(me.ok());
  EXPECT_NE(me.error().As<http::TransportFailure>(), nullptr) << me.error();
  // The TLS handshake fails before any HTTP is sent, so the request and its token never reach the
  // server.
  EXPECT_EQ(fake.Hits("GET", "/v1/me"), 0);
}

// Collects failures from different paths through the client: a refusal, an undecodable answer, a
// 401 and a path for which no answer was set.
TEST(ClientFailures, NeverShowTheAccessToken) {
  HttpServer server;
  server.Set("GET", "/api/v1/me", Answer(500, R"({"code":"x"})"));
  server.Set("POST", "/api/v1/me/devices", Answer(200, "{broken"));
  server.Set("DELETE", "/api/v1/me/devices/d", Answer(401));
  Client c = ClientAt(server.Url("/api"));
  const base::Error failures[] = {
      c.Me({}).error(),
      c.CreateDevice({}, "n", "p", "").error(),
      c.DeleteDevice({}, "d"),
      c.CoreConfigs({}, "unknown").error(),
  };
  for (const base::Error& err : failures) {
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text().find(kToken), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace ombrix::api
