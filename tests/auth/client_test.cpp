// The token endpoint's answers, ID-token checks, refresh and revocation against small test
// servers with fixed or odd answers.
#include "auth/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json_full.h"
#include "http_server.h"
#include "manual_clock.h"

namespace ombrix::auth {

// Gives the tests a way to Client::token with a form and nonce of their own, without a whole
// sign-in. It stands outside the unnamed namespace because a class inside one would be a different
// type, which a friend declaration in a header could not name.
class ClientTestPeer {
 public:
  static base::Result<Tokens> token(const Client& c, http::Values form, const std::string& nonce) {
    return c.token(base::Context::Background(), std::move(form), nonce);
  }
};

namespace {

using testing::Answer;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;

const base::Time kNow = base::Time::FromUTC(base::Time::Point(std::chrono::seconds(1'800'000'000)));

// Builds header.claims.signature with the first two parts in base64url. The signature part is the
// same constant for each token, so the cases below differ in their claims alone.
std::string IdToken(const base::Json& claims) {
  return base::Base64URL(R"({"alg":"RS256"})") + "." + base::Base64URL(base::Compact(claims)) +
         ".c2lnbmF0dXJl";
}

std::string TokenAnswer(const base::Json& answer) { return base::Compact(answer); }

class ClientTest : public ::testing::Test {
 protected:
  // The issuer is the test server itself, and the clock stands still at kNow, which lets expiry
  // times be compared exactly instead of within a margin.
  ClientTest() {
    client_.issuer = server_.Url("");
    client_.clock = std::make_shared<ombrix::testing::ManualClock>(kNow);
  }

  // The token endpoint answers `status` and `body` and remembers the form it was sent.
  void AnswerToken(int status, std::string body) {
    // A later call for the same path replaces the answer, which the table tests rely on in their
    // loops. Status and body are captured by copy because the handler runs after this function has
    // returned.
    server_.Handle("POST", "/oauth2/token", [this, status, body](const testing::Request& r) {
      // Form() reads form_ from the test body under the same lock, since the handler may run on a
      // thread of the server.
      std::lock_guard lock(mu_);
      form_ = r.body;
      headers_ = r.headers;
      return Answer(status, body);
    });
  }
  base::Result<Tokens> Exchange(const std::string& nonce = "n0nce") {
    // The form has no client_id; token adds it, as the check on Form() in the first test shows.
    return ClientTestPeer::token(client_, {{"grant_type", {"authorization_code"}}}, nonce);
  }
  std::string Form() {
    std::lock_guard lock(mu_);
    return form_;
  }

  HttpServer server_;
  Client client_;
  std::mutex mu_;
  std::string form_;
  std::map<std::string, std::string> headers_;
};

TEST_F(ClientTest, TokenAnswerGivesTokensAndExpiryFromTheClock) {
  AnswerToken(200, TokenAnswer({{"access_token", "AT"},
                                {"refresh_token", "RT"},
                                {"expires_in", 3600},
                                {"token_type", "Bearer"}}));
  auto t = Exchange();
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->access_token, "AT");
  EXPECT_EQ(t->refresh_token, "RT");
  // 3600 seconds from the answer added to the fixed clock, so exactly one hour after kNow.
  EXPECT_EQ(t->expiry, kNow.Add(std::chrono::hours(1)));
  EXPECT_EQ(t->email, "");  // no ID token
  EXPECT_EQ(t->subject, "");

  // Fields go out sorted by name, so client_id comes first although the caller's form did not hold
  // it.
  EXPECT_EQ(Form(), "client_id=ombrix-desktop&grant_type=authorization_code");
  EXPECT_EQ(headers_["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(headers_["accept"], "application/json");
}

TEST_F(ClientTest, TokenAnswerWithoutExpiresInIsAlreadyExpired) {
  AnswerToken(200, TokenAnswer({{"access_token", "AT"}}));
  auto t = Exchange();
  ASSERT_TRUE(t.ok()) << t.error();
  // A missing expires_in counts as zero seconds. The token is still returned, but its expiry is
  // the present moment, so it is not taken for one that lasts.
  EXPECT_EQ(t->expiry, kNow);
}

TEST_F(ClientTest, UnusableAnswersAndProviderErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // With status 200 the problem lies in the answer, and the text starts with "token response: ".
  // With an error status the provider's error and description are used; if the body has no error
  // member or is not JSON, the text falls back to the status and the path. A number sent as a
  // string, such as "3600", is refused rather than converted.
  const Case cases[] = {
      {"no access_token", 200, R"({"refresh_token":"RT","expires_in":60})",
       "token response: no access_token"},
      {"empty access_token", 200, R"({"access_token":""})", "token response: no access_token"},
      {"empty body", 200, "", "token response: unexpected end of JSON input"},
      {"not an object", 200, "[1,2]", "token response: not a JSON object"},
      {"wrong type", 200, R"({"access_token":"AT","expires_in":"3600"})",
       "token response: json: cannot unmarshal string into field expires_in of type int64"},
      {"oauth error", 400, R"({"error":"invalid_request","error_description":"bad code"})",
       "invalid_request: bad code"},
      {"oauth error without description", 401, R"({"error":"invalid_client"})", "invalid_client"},
      {"error answer without error member", 400, R"({"error_description":"nope"})",
       "HTTP 400 from /oauth2/token"},
      {"error answer not JSON", 502, "<html>bad gateway</html>", "HTTP 502 from /oauth2/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerToken(c.status, c.body);
    auto t = Exchange();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), c.want);
  }
}

TEST_F(ClientTest, ProviderRefusalCarriesItsCode) {
  AnswerToken(400, R"({"error":"invalid_grant","error_description":"used"})");
  auto t = Exchange();
  ASSERT_FALSE(t.ok());
  // The typed error lets callers decide by code, as Refresh does for invalid_grant, without taking
  // the text apart.
  const auto* refusal = t.error().As<OAuthError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->code, "invalid_grant");
  EXPECT_EQ(refusal->description, "used");
}

TEST_F(ClientTest, UndecodableAnswerKeepsItsContentOutOfTheFailure) {
  // The first value lacks its quotes, so parsing stops right at a token. Parser messages tend to
  // quote what they read last, which is why the text is searched for the part both tokens share.
  AnswerToken(200, R"({"access_token": at-sEcReT, "refresh_token": "rt-sEcReT"})");
  auto t = Exchange();
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().text(), HasSubstr("token response: "));
  EXPECT_THAT(t.error().text(), Not(HasSubstr("sEcReT")));
}

TEST_F(ClientTest, AnswerIsReadUpToOneMebibyte) {
  // {"access_token":"AT","pad":"xxx…"} of exactly `size` bytes.
  auto answer_of_size = [](size_t size) {
    // Pads the answer to an exact length: head and tail take 28 and 2 bytes, so 1048576 bytes in
    // all need 1048546 times 'x'. The access token stands in front, so a cut-off answer still
    // contains it.
    std::string head = R"({"access_token":"AT","pad":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  AnswerToken(200, answer_of_size(1 << 20));
  auto whole = Exchange();
  EXPECT_TRUE(whole.ok()) << whole.error();

  // One byte over the limit loses the closing brace. The rest no longer parses, and the exchange
  // must fail although the access token was within the part that was read.
  AnswerToken(200, answer_of_size((1 << 20) + 1));
  auto cut = Exchange();
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().text(), HasSubstr("token response: "));
}

TEST_F(ClientTest, IDTokenChecks) {
  const std::string issuer = server_.Url("");
  const base::Json good = {{"iss", issuer},
                           {"sub", "S1"},
                           {"email", "a@b.c"},
                           {"aud", "ombrix-desktop"},
                           {"nonce", "n0nce"}};
  // Works on a copy of the good claims, so each case departs from them in one claim and the
  // expected error can come from that claim alone.
  auto with = [&](const char* key, base::Json value) {
    base::Json claims = good;
    claims[key] = std::move(value);
    return IdToken(claims);
  };
  auto without = [&](const char* key) {
    base::Json claims = good;
    claims.erase(key);
    return IdToken(claims);
  };
  struct Case {
    const char* name;
    std::string id_token;
    std::string nonce;
    std::string want;  // empty: accepted
  };
  // An audience list passes if one entry is our client, and entries that are not strings, such as
  // 7, are passed over. A trailing slash on the issuer is forgiven, a longer path is not. An empty
  // expected nonce switches the nonce check off, since a refresh has none to compare with. In
  // "nope" the n could begin null, so the parser gives up at column 2.
  const Case cases[] = {
      {"good", IdToken(good), "n0nce", ""},
      {"audience list", with("aud", {"other", 7, "ombrix-desktop"}), "n0nce", ""},
      {"issuer with trailing slash", with("iss", issuer + "/"), "n0nce", ""},
      {"no nonce expected (refresh)", with("nonce", "other"), "", ""},
      {"foreign audience", with("aud", "other"), "n0nce", "invalid_id_token: audience"},
      {"audience list without us", with("aud", {"a", "b"}), "n0nce", "invalid_id_token: audience"},
      {"no audience", without("aud"), "n0nce", "invalid_id_token: audience"},
      {"foreign issuer", with("iss", "https://evil.example"), "n0nce", "invalid_id_token: issuer"},
      {"issuer with a path", with("iss", issuer + "/x"), "n0nce", "invalid_id_token: issuer"},
      {"wrong nonce", with("nonce", "other"), "n0nce", "invalid_id_token: nonce"},
      {"missing nonce", without("nonce"), "n0nce", "invalid_id_token: nonce"},
      {"two parts", "a.b", "n0nce", "invalid_id_token: not a JWT"},
      {"four parts", IdToken(good) + ".d", "n0nce", "invalid_id_token: not a JWT"},
      {"claims not JSON", "a." + base::Base64URL("nope") + ".c", "n0nce",
       "invalid_id_token: parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal"},
      {"claim of the wrong type", with("sub", 42), "n0nce",
       "invalid_id_token: json: cannot unmarshal number into field sub of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerToken(200, TokenAnswer({{"access_token", "AT"}, {"id_token", c.id_token}}));
    auto t = Exchange(c.nonce);
    if (c.want.empty()) {
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(t->email, "a@b.c");
      EXPECT_EQ(t->subject, "S1");
    } else {
      ASSERT_FALSE(t.ok());
      // Compares the beginning, because the parser's message may go on after the expected words.
      EXPECT_THAT(t.error().text(), ::testing::StartsWith(c.want));
    }
  }
}

TEST_F(ClientTest, IDTokenPayloadNotBase64) {
  AnswerToken(200, TokenAnswer({{"access_token", "AT"}, {"id_token", "a.!!!.c"}}));
  auto t = Exchange();
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().text(), ::testing::StartsWith("invalid_id_token: "));
  // The token has its three parts, so it passes the check on its shape and must fail later, at
  // decoding the payload.
  EXPECT_NE(t.error().text(), "invalid_id_token: not a JWT");
}

TEST_F(ClientTest, RefreshSendsTheRefreshTokenAndKeepsWhatTheAnswerLacks) {
  // The fields are access token, refresh token, expiry, email and subject, in this order; the
  // expected values below follow it.
  const Tokens old{"AT0", "RT0", kNow, "a@b.c", "S1"};
  struct Case {
    const char* name;
    base::Json answer;
    Tokens want;
  };
  // Carries no nonce claim. Refresh must accept that, as it sends no nonce that the provider could
  // repeat.
  const std::string id = IdToken(
      {{"iss", server_.Url("")}, {"sub", "S2"}, {"email", "new@b.c"}, {"aud", "ombrix-desktop"}});
  // Refresh token, email and subject are carried over when the answer lacks them. The expiry is
  // not: the second answer has no expires_in, so the result expires at kNow whatever the old
  // tokens said.
  const Case cases[] = {
      {"bare answer",
       {{"access_token", "AT1"}, {"expires_in", 60}},
       {"AT1", "RT0", kNow.Add(std::chrono::seconds(60)), "a@b.c", "S1"}},
      {"new refresh token and identity",
       {{"access_token", "AT1"}, {"refresh_token", "RT1"}, {"id_token", id}},
       {"AT1", "RT1", kNow, "new@b.c", "S2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerToken(200, TokenAnswer(c.answer));
    auto t = client_.Refresh(base::Context::Background(), old);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(*t, c.want);
    EXPECT_EQ(Form(), "client_id=ombrix-desktop&grant_type=refresh_token&refresh_token=RT0");
  }
}

TEST_F(ClientTest, RefreshFailures) {
  const Tokens old{"AT0", "RT0", kNow, "", ""};
  AnswerToken(400, R"({"error":"invalid_grant","error_description":"revoked"})");
  auto refused = client_.Refresh(base::Context::Background(), old);
  ASSERT_FALSE(refused.ok());
  // invalid_grant is the refusal that means the session is over, and it is turned into
  // ErrSignedOut. The invalid_client below keeps its own text, so a misconfigured client does not
  // look like a signed-out user.
  EXPECT_TRUE(refused.error().Is(ErrSignedOut));
  EXPECT_EQ(refused.error().text(), "signed out");

  AnswerToken(401, R"({"error":"invalid_client"})");
  auto other = client_.Refresh(base::Context::Background(), old);
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(other.error().Is(ErrSignedOut));
  EXPECT_EQ(other.error().text(), "invalid_client");

  int before = server_.Hits("POST", "/oauth2/token");
  // With an empty refresh token there is nothing to send: the failure comes at once, and the
  // unchanged hit count shows that no request was made.
  auto nothing = client_.Refresh(base::Context::Background(), Tokens{"AT0", "", kNow, "", ""});
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(nothing.error().Is(ErrSignedOut));
  EXPECT_EQ(server_.Hits("POST", "/oauth2/token"), before);
}

TEST_F(ClientTest, RefreshOverAnUnreachableProviderIsATransportFailure) {
  client_.issuer = "http://127.0.0.1:1";  // nothing listens there
  auto t = client_.Refresh(base::Context::Background(), Tokens{"AT0", "rt-sEcReT", kNow, "", ""});
  ASSERT_FALSE(t.ok());
  // An unreachable provider says nothing about the session, so this must not be reported as signed
  // out; a caller could otherwise drop tokens that still work.
  EXPECT_NE(t.error().As<http::TransportFailure>(), nullptr);
  EXPECT_FALSE(t.error().Is(ErrSignedOut));
  EXPECT_THAT(t.error().text(), Not(HasSubstr("sEcReT")));
}

TEST_F(ClientTest, RevokeSendsTheRefreshTokenOnlyWhenThereIsOne) {
  std::string form;
  server_.Handle("POST", "/oauth2/revoke", [&](const testing::Request& r) {
    form = r.body;
    return Answer(200, "ignored");
  });
  // No tokens at all, or tokens without a refresh token, count as success without a request, so
  // callers need not test for them first.
  EXPECT_TRUE(client_.Revoke(base::Context::Background(), std::nullopt).ok());
  EXPECT_TRUE(client_.Revoke(base::Context::Background(), Tokens{"AT", "", kNow, "", ""}).ok());
  EXPECT_EQ(server_.Hits("POST", "/oauth2/revoke"), 0);

  EXPECT_TRUE(client_.Revoke(base::Context::Background(), Tokens{"AT", "RT", kNow, "", ""}).ok());
  EXPECT_EQ(form, "client_id=ombrix-desktop&token=RT&token_type_hint=refresh_token");

  server_.Set("POST", "/oauth2/revoke", Answer(503, "down"));
  // The refresh token was sent, but the provider did not take it back, so the failure is reported.
  // The text names status and path and leaves out the body "down".
  base::Error err = client_.Revoke(base::Context::Background(), Tokens{"AT", "RT", kNow, "", ""});
  EXPECT_EQ(err.text(), "HTTP 503 from /oauth2/revoke");
}

}  // namespace
}  // namespace ombrix::auth
