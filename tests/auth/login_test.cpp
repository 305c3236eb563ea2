// Sign-ins end to end against the fake identity provider, with the test as the browser.
#include "auth/login.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fake_idp.h"
#include "manual_clock.h"

namespace ombrix::auth {
namespace {

using testing::FakeIdentityProvider;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const base::Time kNow = base::Time::FromUTC(base::Time::Point(std::chrono::seconds(1'800'000'000)));

struct Visit {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Visits one address with a new client and does not follow redirects. If no answer comes, the test
// is marked as failed and the returned status is 0, so callers need no check of their own.
Visit Get(const std::string& url, const std::string& method = "GET") {
  http::Request req;
  req.method = method;
  req.url = url;
  auto res = http::Client{}.Do(base::Context::Background(), req);
  if (!res.ok()) {
    ADD_FAILURE() << res.error();
    return {};
  }
  return {res->status, res->Header("Content-Type"), res->body};
}

// True when nothing accepts connections on 127.0.0.1:port any more.
bool Closed(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return refused;
}

// The host includes the port, so the digits after the colon are the number. An address that does
// not parse gives 0.
int PortOf(const std::string& callback) {
  auto url = http::ParseURL(callback);
  return url ? std::stoi(url->host.substr(url->host.find(':') + 1)) : 0;
}

class LoginTest : public ::testing::Test {
 protected:
  // The client must trust the provider's own CA to reach it at all. The fixed clock makes the
  // expiry of the received tokens exact.
  LoginTest() {
    client_.issuer = idp_.Issuer();
    client_.http.ca_file = idp_.CAFile();
    client_.clock = std::make_shared<ombrix::testing::ManualClock>(kNow);
  }

  // Returns null after a failed start, since ASSERT cannot be used in a function with a result.
  // The tests therefore check the pointer before using it.
  std::shared_ptr<Login> Begin() {
    auto login = client_.Begin();
    EXPECT_TRUE(login.ok()) << login.error();
    return login.ok() ? *login : nullptr;
  }

  // What a browser does with the authorisation URL up to the provider's redirect: the
  // address it is sent back to.
  std::string Authorize(const Login& login) {
    http::Request req;
    req.url = login.URL();
    auto res = client_.http.Do(base::Context::Background(), req);
    if (!res.ok()) {
      ADD_FAILURE() << res.error();
      return "";
    }
    // The redirect is read and not followed, so the sign-in is still waiting when this returns.
    // The test then decides whether the address is visited, pasted, altered or left alone.
    EXPECT_EQ(res->status, 302) << res->body;
    return res->location;
  }

  FakeIdentityProvider idp_;
  Client client_;
};

TEST_F(LoginTest, BrowserSignInThroughTheLoopbackCallback) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  ASSERT_THAT(callback, StartsWith("http://127.0.0.1:"));

  // The listener redeems the code before it answers, so the status of the page already tells how
  // the exchange went: 200 here, and 400 in the test that visits twice.
  Visit page = Get(callback);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>Вход выполнен</title>"));
  EXPECT_THAT(page.body, HasSubstr("<p>Можно закрыть вкладку и вернуться в Ombrix Connect.</p>"));

  // Wait is called after the callback has been handled; the result is kept for it.
  auto tokens = login->Wait(base::Context::Background());
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_TRUE(idp_.ValidAccess(tokens->access_token));
  EXPECT_FALSE(tokens->refresh_token.empty());
  EXPECT_EQ(tokens->email, "user@example.com");
  EXPECT_THAT(tokens->subject, StartsWith("sub-"));
  EXPECT_EQ(tokens->expiry, kNow.Add(std::chrono::hours(1)));
  EXPECT_EQ(idp_.Exchanges(), 1);

  // The listener goes away shortly after the result.
  int port = PortOf(callback);
  // Closing happens after the result is out, so this polls up to 100 times with 50 ms between,
  // about 5 seconds, rather than expecting it at once.
  for (int i = 0; i < 100 && !Closed(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Closed(port));
}

TEST_F(LoginTest, AuthorisationURLListsSortedParametersWithPlusInScope) {
  auto login = Begin();
  ASSERT_TRUE(login);
  const std::string prefix = idp_.Issuer() + "/oauth2/auth?";
  ASSERT_THAT(login->URL(), StartsWith(prefix));
  std::string query = login->URL().substr(prefix.size());

  std::vector<std::string> names;
  std::map<std::string, std::string> raw;
  // Splits the query by hand, because a parsed query would lose the encoding that is checked
  // below. A missing '&' becomes the end of the text, and start then moves past the end: for
  // "a=1&b=2" it takes the values 0, 4 and 8, and 8 is greater than the length 7, so the loop
  // ends.
  for (size_t start = 0; start <= query.size();) {
    size_t amp = std::min(query.find('&', start), query.size());
    std::string piece = query.substr(start, amp - start);
    names.push_back(piece.substr(0, piece.find('=')));
    raw[names.back()] = piece.substr(piece.find('=') + 1);
    start = amp + 1;
  }
  EXPECT_THAT(names, ::testing::ElementsAre("audience", "client_id", "code_challenge",
                                            "code_challenge_method", "nonce", "redirect_uri",
                                            "response_type", "scope", "state"));
  EXPECT_EQ(raw["scope"], "openid+offline_access+email+profile");
  EXPECT_EQ(raw["audience"], "connect");
  EXPECT_EQ(raw["client_id"], "ombrix-desktop");
  EXPECT_EQ(raw["code_challenge_method"], "S256");
  EXPECT_EQ(raw["response_type"], "code");
  // A SHA-256 digest has 32 bytes, which take 43 base64url characters without padding. State and
  // nonce have 22 characters, the length that 16 bytes take.
  EXPECT_EQ(raw["code_challenge"].size(), 43u);
  EXPECT_EQ(raw["state"].size(), 22u);
  EXPECT_EQ(raw["nonce"].size(), 22u);
  EXPECT_THAT(raw["redirect_uri"], ::testing::MatchesRegex("http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+"
                                                           "%2Fcallback"));

  // A second sign-in draws new values and a new port.
  auto other = Begin();
  ASSERT_TRUE(other);
  EXPECT_NE(other->URL(), login->URL());
  auto values = http::ParseQuery(query);
  auto other_values = http::ParseQuery(other->URL().substr(prefix.size()));
  for (const char* name : {"state", "nonce", "code_challenge", "redirect_uri"}) {
    EXPECT_NE(http::First(values, name), http::First(other_values, name)) << name;
  }
}

TEST_F(LoginTest, PastedAddressWithBlanksCompletesTheSignIn) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  // Pasting does the same as visiting the address: the code is redeemed and Wait gets the tokens.
  // Blanks and line ends around the text are removed first, as copying often adds them.
  EXPECT_TRUE(login->Paste(base::Context::Background(), "  \t" + callback + " \r\n").ok());
  auto tokens = login->Wait(base::Context::Background());
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_TRUE(idp_.ValidAccess(tokens->access_token));
}

TEST_F(LoginTest, PasteOfSomethingElseFailsAndTheSignInGoesOn) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  const std::string not_a_redirect =
      "это не адрес возврата: нужна строка вида http://127.0.0.1:…/callback?code=…";
  // Nothing at all, a plain word, a redirect without its state, a text with a control character,
  // and a good address followed by DEL. The last shows that control characters are refused and not
  // trimmed away like blanks.
  for (std::string text :
       {std::string(""), std::string("hello"), callback.substr(0, callback.find("&state=")),
        std::string("a\x01b"), callback + "\x7f"}) {
    SCOPED_TRACE(text);
    base::Error err = login->Paste(base::Context::Background(), text);
    EXPECT_EQ(err.text(), not_a_redirect);
  }
  // The original address still works, so none of the refused texts ended the sign-in or used up
  // the code.
  Visit page = Get(callback);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(login->Wait(base::Context::Background()).ok());
}

TEST_F(LoginTest, WrongStateAnswers400AndTheSignInGoesOn) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  std::string state = http::First(http::ParseQuery(http::ParseURL(callback)->query), "state");
  // The right address and path, but with a code and state that this sign-in did not issue. The
  // state is what ties a callback to the sign-in that began it.
  std::string foreign = callback.substr(0, callback.find('?')) + "?code=stolen&state=forged";

  Visit page = Get(foreign);
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<h1 style=\"font-weight: 600\">Не удалось войти</h1>"));
  EXPECT_THAT(page.body, HasSubstr("<p>state does not match this sign-in</p>"));
  // Paste applies the same check as the listener and returns the text that the page showed.
  EXPECT_EQ(login->Paste(base::Context::Background(), foreign).text(),
            "state does not match this sign-in");

  // A wrong state must not end the sign-in, or any page that can reach the port could stop it.
  EXPECT_EQ(Get(callback).status, 200);
  auto tokens = login->Wait(base::Context::Background());
  EXPECT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_EQ(idp_.Exchanges(), 1);
}

TEST_F(LoginTest, ProviderRefusalEndsTheSignInWithItsError) {
  // The provider now redirects back with an error in place of a code, so Authorize still sees its
  // 302.
  idp_.Deny(true);
  auto login = Begin();
  ASSERT_TRUE(login);
  Visit page = Get(Authorize(*login));
  EXPECT_EQ(page.status, 400);
  EXPECT_THAT(page.body, HasSubstr("<p>access_denied: The user refused access</p>"));

  auto tokens = login->Wait(base::Context::Background());
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().text(), "access_denied: The user refused access");
  const auto* refusal = tokens.error().As<OAuthError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->code, "access_denied");
  // Without a code there is nothing to redeem, so the provider's token endpoint counts no
  // exchange.
  EXPECT_EQ(idp_.Exchanges(), 0);
}

TEST_F(LoginTest, ASignInDroppedRightAfterItsResultStillSendsThePage) {
  idp_.Deny(true);
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  // Whoever waits lets go of the sign-in as soon as it has ended, as the service does.
  std::thread waiter([login = std::move(login)]() mutable {
    EXPECT_FALSE(login->Wait(base::Context::Background()).ok());
    login.reset();
  });
  Visit page = Get(callback);
  // Joined before the checks, since destroying a thread that was not joined ends the whole
  // program.
  waiter.join();
  EXPECT_EQ(page.status, 400);
  EXPECT_THAT(page.body, HasSubstr("<p>access_denied: The user refused access</p>"));
}

TEST_F(LoginTest, PageEscapesTheProblemText) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  std::string base = callback.substr(0, callback.find('?'));
  Visit page =
      Get(base + "?error=server_error&error_description=%3Cb%3E%22x%22%20%26%20'y'%3C%2Fb%3E");
  EXPECT_EQ(page.status, 400);
  // Quotes are escaped along with the angle brackets and the ampersand, as &#34; and &#39;. The
  // escaping belongs to the page: the error from Wait, checked below, keeps the plain characters.
  EXPECT_THAT(page.body,
              HasSubstr("<p>server_error: &lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</p>"));
  EXPECT_EQ(login->Wait(base::Context::Background()).error().text(),
            "server_error: <b>\"x\" & 'y'</b>");
}

TEST_F(LoginTest, FirstOfTwoCallbacksWins) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  Visit first = Get(callback);
  Visit second = Get(callback);  // the code is spent: the provider refuses it
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 400);
  EXPECT_THAT(second.body, HasSubstr("invalid_grant: unknown or used code"));

  // The result was settled by the first callback. The failed second one got its own error page but
  // did not replace the tokens.
  auto tokens = login->Wait(base::Context::Background());
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_TRUE(idp_.ValidAccess(tokens->access_token));
  EXPECT_EQ(idp_.Exchanges(), 1);
}

TEST_F(LoginTest, WaitWithAnEndedContextCancelsTheSignIn) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto waited = login->Wait(ctx);
  ASSERT_FALSE(waited.ok());
  // This caller gets the error of its context. The sign-in itself is recorded as cancelled, which
  // is what a later Wait reports.
  EXPECT_TRUE(waited.error().Is(base::ErrCanceled));

  // A callback arriving now cannot change the outcome.
  Get(callback);
  auto again = login->Wait(base::Context::Background());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrLoginCancelled));
  EXPECT_EQ(again.error().text(), "sign-in cancelled");
}

TEST_F(LoginTest, WaitEndsAtTheContextsDeadline) {
  auto login = Begin();
  ASSERT_TRUE(login);
  // Nobody visits the callback, so the 50 ms deadline is what ends the wait.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto waited = login->Wait(ctx);
  cancel();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(base::ErrDeadlineExceeded));
  // An expired deadline cancels the sign-in just as an ended context does; a second Wait does not
  // start waiting afresh.
  EXPECT_TRUE(login->Wait(base::Context::Background()).error().Is(ErrLoginCancelled));
}

TEST_F(LoginTest, CancelEndsAWaitingSignInAndIsHarmlessTwice) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::thread canceller([&] {
    // Gives Wait time to block first. Should Cancel still come earlier, the result is the same, so
    // the test does not depend on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    login->Cancel();
    login->Cancel();
  });
  auto waited = login->Wait(base::Context::Background());
  canceller.join();
  EXPECT_TRUE(waited.error().Is(ErrLoginCancelled));
  // A cancel after the end changes nothing: the outcome stays ErrLoginCancelled.
  login->Cancel();
  EXPECT_TRUE(login->Wait(base::Context::Background()).error().Is(ErrLoginCancelled));
}

TEST_F(LoginTest, ListenerAnswersOnlyGetCallback) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  std::string origin = callback.substr(0, callback.find("/callback"));
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  // The path is compared whole and before the method: PUT on another path gives 404, while 405 is
  // kept for the right path with a wrong method.
  const Case cases[] = {{"GET", "/", 404},
                        {"GET", "/callbackx", 404},
                        {"POST", "/callback", 405},
                        {"PUT", "/other", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Get(origin + c.path, c.method).status, c.status);
  }
  // None of the refused requests ended the sign-in.
  EXPECT_EQ(Get(callback).status, 200);
}

TEST_F(LoginTest, ListenerDropsAConnectionWhoseHeadersNeverEnd) {
  auto login = Begin();
  ASSERT_TRUE(login);
  std::string callback = Authorize(*login);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(PortOf(callback)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Two header lines without the blank line that would end them, so the listener goes on waiting
  // for more.
  std::string partial = "GET /callback HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  // Keeps the test from hanging: after 30 seconds without data recv returns -1 and the check
  // fails. A 0 means that the other side closed the connection, so the listener has to give up on
  // its own before that.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the listener should close the connection";
  ::close(fd);

  EXPECT_EQ(Get(callback).status, 200);  // the sign-in went on meanwhile
  EXPECT_TRUE(login->Wait(base::Context::Background()).ok());
}

TEST_F(LoginTest, SessionSecretsStayOutOfFailureTexts) {
  // Affects refreshes alone, so the sign-in below still gets its tokens while the refresh
  // afterwards is refused.
  idp_.RefuseRefresh(true);
  auto login = Begin();
  ASSERT_TRUE(login);
  Get(Authorize(*login));
  auto tokens = login->Wait(base::Context::Background());
  ASSERT_TRUE(tokens.ok()) << tokens.error();

  std::vector<std::string> failures;
  failures.push_back(client_.Refresh(base::Context::Background(), *tokens).error().text());
  // A copy with an address where nothing answers, so that transport failures are covered as well
  // as the provider's refusal. These are the failures whose requests carried the refresh token.
  Client elsewhere = client_;
  elsewhere.issuer = "https://127.0.0.1:1";
  failures.push_back(elsewhere.Refresh(base::Context::Background(), *tokens).error().text());
  failures.push_back(elsewhere.Revoke(base::Context::Background(), *tokens).text());
  for (const auto& text : failures) {
    // An empty text would pass the search for secrets without proving anything.
    EXPECT_FALSE(text.empty());
    for (const auto& secret : idp_.Secrets()) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

TEST_F(LoginTest, RevokedRefreshTokenStopsWorking) {
  auto login = Begin();
  ASSERT_TRUE(login);
  Get(Authorize(*login));
  auto tokens = login->Wait(base::Context::Background());
  ASSERT_TRUE(tokens.ok()) << tokens.error();

  auto refreshed = client_.Refresh(base::Context::Background(), *tokens);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  // The provider hands out a new refresh token with each refresh, so a caller has to store the
  // returned tokens and not go on with the old ones.
  EXPECT_NE(refreshed->refresh_token, tokens->refresh_token);
  EXPECT_EQ(refreshed->email, "user@example.com");
  EXPECT_EQ(idp_.Refreshes(), 1);

  // Revokes the newest token, since the one from the sign-in was already retired by the refresh.
  EXPECT_TRUE(client_.Revoke(base::Context::Background(), *refreshed).ok());
  EXPECT_THAT(idp_.Revoked(), ::testing::ElementsAre(refreshed->refresh_token));
  // The provider now refuses the token, and the client reports that as signed out, so the user has
  // to sign in again.
  EXPECT_TRUE(client_.Refresh(base::Context::Background(), *refreshed).error().Is(ErrSignedOut));
}

}  // namespace
}  // namespace ombrix::auth
