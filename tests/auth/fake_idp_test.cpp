// The fake identity provider refuses what a real one refuses, so that tests built on it
// catch a client that asks wrongly.
#include "fake_idp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_full.h"
#include "http/client.h"
#include "http/url.h"

namespace ombrix::testing {
namespace {

using ::testing::HasSubstr;

// 43 characters, the shortest length PKCE allows for a verifier.
const std::string kVerifier = "the-verifier-of-this-test-0123456789abcdefg";
const std::string kRedirect = "http://127.0.0.1:5/callback";

class FakeIdentityProviderTest : public ::testing::Test {
 protected:
  // The provider answers over TLS with a certificate of its own; without its CA file the requests
  // would fail before they reached the checks under test.
  FakeIdentityProviderTest() { client_.ca_file = idp_.CAFile(); }

  // A complete, acceptable request. The challenge is the base64url form of the SHA-256 of
  // kVerifier, so a code obtained with it can be redeemed only with that same verifier.
  http::Values AuthQuery() const {
    return {{"client_id", {"ombrix-desktop"}},
            {"code_challenge", {base::Base64URL(base::Sha256(kVerifier))}},
            {"code_challenge_method", {"S256"}},
            {"nonce", {"N"}},
            {"redirect_uri", {kRedirect}},
            {"response_type", {"code"}},
            {"state", {"S"}}};
  }
  http::Response Authorize(const http::Values& query) {
    http::Request req;
    req.url = idp_.Issuer() + "/oauth2/auth?" + http::EncodeForm(query);
    auto res = client_.Do(base::Context::Background(), req);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one. After a failure the caller gets an empty Response.
    EXPECT_TRUE(res.ok()) << res.error();
    return res.ok() ? *res : http::Response{};
  }
  http::Response Post(const std::string& path, const http::Values& form) {
    http::Request req;
    req.method = "POST";
    req.url = idp_.Issuer() + path;
    req.body = http::EncodeForm(form);
    auto res = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error();
    return res.ok() ? *res : http::Response{};
  }
  // Goes through a whole authorisation, so each call yields a fresh code. The redirect is not
  // followed; the code is read from its address.
  std::string Code() {
    auto res = Authorize(AuthQuery());
    return http::First(http::ParseQuery(http::ParseURL(res.location)->query), "code");
  }
  http::Values Exchange(const std::string& code) const {
    return {{"client_id", {"ombrix-desktop"}},
            {"code", {code}},
            {"code_verifier", {kVerifier}},
            {"grant_type", {"authorization_code"}},
            {"redirect_uri", {kRedirect}}};
  }

  FakeIdentityProvider idp_;
  http::Client client_;
};

TEST_F(FakeIdentityProviderTest, AuthorisationRequestChecks) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"foreign client", "client_id", "other"},
      {"implicit flow", "response_type", "token"},
      {"plain PKCE", "code_challenge_method", "plain"},
      {"no challenge", "code_challenge", ""},
      {"remote redirect", "redirect_uri", "https://evil.example/callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = AuthQuery();
    // Replaces one parameter and leaves the rest valid, so a 400 can be traced to that parameter.
    query[c.key] = {c.value};
    EXPECT_EQ(Authorize(query).status, 400);
  }
  auto res = Authorize(AuthQuery());
  EXPECT_EQ(res.status, 302);
  EXPECT_THAT(res.location, ::testing::MatchesRegex(kRedirect + "\\?code=[-_A-Za-z0-9]+&state=S"));
}

TEST_F(FakeIdentityProviderTest, CodeExchangeChecks) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"wrong verifier", "code_verifier", "guessed", "invalid_grant"},
      {"other redirect", "redirect_uri", "http://127.0.0.1:6/callback", "invalid_grant"},
      {"foreign client", "client_id", "other", "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new code for each case: a used one would give invalid_grant by itself and hide what the
    // changed field does.
    auto form = Exchange(Code());
    form[c.key] = {c.value};
    auto res = Post("/oauth2/token", form);
    EXPECT_GE(res.status, 400);
    EXPECT_THAT(res.body, HasSubstr(c.error));
  }
  std::string code = Code();
  EXPECT_EQ(Post("/oauth2/token", Exchange(code)).status, 200);
  // The same form a second time: the code was spent by the line above.
  EXPECT_THAT(Post("/oauth2/token", Exchange(code)).body, HasSubstr("invalid_grant"));
  // Counts successful exchanges. The three refused cases and the repeated code add nothing, which
  // leaves 1.
  EXPECT_EQ(idp_.Exchanges(), 1);
}

TEST_F(FakeIdentityProviderTest, RefreshRetiresTheOldTokenAndHonoursRefusalAndRevocation) {
  auto answer = base::ParseJson(Post("/oauth2/token", Exchange(Code())).body);
  ASSERT_TRUE(answer.ok());
  std::string first = (*answer)["refresh_token"];
  EXPECT_TRUE(idp_.ValidAccess((*answer)["access_token"]));
  auto refresh = [&](const std::string& token) {
    return Post("/oauth2/token", {{"client_id", {"ombrix-desktop"}},
                                  {"grant_type", {"refresh_token"}},
                                  {"refresh_token", {token}}});
  };
  auto second = base::ParseJson(refresh(first).body);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(idp_.Refreshes(), 1);
  // The successful refresh replaced this token, so using it again is refused although it was never
  // revoked.
  EXPECT_THAT(refresh(first).body, HasSubstr("invalid_grant"));

  std::string current = (*second)["refresh_token"];
  idp_.RefuseRefresh(true);
  EXPECT_THAT(refresh(current).body, HasSubstr("invalid_grant"));
  // Switched off again before the revocation, so that the refusal after it is not due to this
  // switch.
  idp_.RefuseRefresh(false);
  EXPECT_EQ(Post("/oauth2/revoke", {{"token", {current}}}).status, 200);
  EXPECT_THAT(refresh(current).body, HasSubstr("invalid_grant"));
  // Holds exactly the token that was sent for revocation; the one retired by the refresh is not
  // listed.
  EXPECT_THAT(idp_.Revoked(), ::testing::ElementsAre(current));
}

}  // namespace
}  // namespace ombrix::testing
