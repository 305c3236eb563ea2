// A whole sign-in from the terminal: `connect login` prints the address, a browser (curl)
// follows it through the identity provider back to the service, and the session the service
// keeps sealed outlives a restart.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json_full.h"
#include "child.h"
#include "fake_account.h"
#include "fake_idp.h"
#include "service.h"

namespace ombrix::connect::testing {
namespace {

using namespace std::chrono_literals;

class SignInTest : public ::testing::Test {
 protected:
  // Prepares the account before a test starts the service: access is granted and the configuration
  // holds one server. That server is never contacted, since the probe from WithProviders answers
  // in its place.
  SignInTest() {
    api_.SetAccess(true);
    api_.SetConfigs(R"([{"remarks": "🇫🇮 Хельсинки", "outbounds": [{"tag": "proxy",
      "protocol": "socks", "settings": {"servers": [{"address": "192.0.2.2", "port": 1080}]}}]}])");
  }
  Outcome Run(const std::vector<std::string>& args) { return RunConnect(args, service_.socket()); }
  // `connect login`, with a browser (curl) following the address it prints through the
  // provider back to the service.
  Outcome LogIn() {
    // The child must still be waiting while the browser follows the address, so it is finished
    // only at the end. A missing address is recorded as a failure without returning early, and
    // Finish still collects the process.
    Child login({"login"}, service_.socket());
    EXPECT_EQ(login.ReadLine(20s), "Откройте адрес в браузере и войдите:");
    auto url = login.ReadLine(5s);
    if (!url.has_value()) {
      ADD_FAILURE() << "connect login printed no address";
    } else {
      // rfind from position 0 is a prefix test: it finds the text only at the very start.
      EXPECT_EQ(url->rfind(idp_.Issuer() + "/oauth2/auth?", 0), 0u) << *url;
      EXPECT_NE(idp_.Browse(*url).find("Вход выполнен"), std::string::npos);
    }
    return login.Finish(20s);
  }

  // The order of the members matters: the account checks tokens through the provider, and the
  // service refers to both. Members are destroyed in reverse, so the service stops before what it
  // talks to goes away.
  ombrix::testing::FakeIdentityProvider idp_;
  ombrix::testing::FakeAccountAPI api_{
      [this](const std::string& token) { return idp_.ValidAccess(token); }};
  Service service_{{.customize = Service::WithProviders(idp_, api_)}};
};

TEST_F(SignInTest, LoginThroughTheBrowserIsSealedAndOutlivesARestart) {
  ASSERT_TRUE(service_.Start().ok());
  Outcome done = LogIn();
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_TRUE(done.out.ends_with("Вход выполнен: user@example.com\n")) << done.out;

  auto state = base::ReadFile(service_.dir() / "state" / "state.json");
  ASSERT_TRUE(state.ok());
  EXPECT_NE(state->find("\"session\": \"aesgcm:"), std::string::npos) << *state;
  // Neither the state file nor the log may contain any secret the provider lists, in clear text.
  for (const std::string& secret : idp_.Secrets()) {
    EXPECT_EQ(state->find(secret), std::string::npos);
    EXPECT_EQ(service_.log().find(secret), std::string::npos);
  }

  // The same Service object keeps its folder, so the new daemon can know the account only from the
  // sealed session on disk; no browser takes part this time.
  service_.Stop();
  ASSERT_TRUE(service_.Start().ok());
  Outcome status = Run({"status", "-json"});
  ASSERT_EQ(status.code, 0) << status.err;
  auto record = base::ParseJson(status.out);
  ASSERT_TRUE(record.ok()) << status.out;
  EXPECT_EQ((*record)["signed_in"], true);
  EXPECT_EQ((*record)["email"], "user@example.com");

  Outcome again = Run({"login"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("Вход уже выполнен: user@example.com")) << again.err;

  Outcome up = Run({"up"});
  EXPECT_EQ(up.code, 0) << up.err;
  Outcome shown = Run({"status"});
  EXPECT_NE(shown.out.find("Подключено"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Хельсинки"), std::string::npos) << shown.out;
  Outcome servers = Run({"servers"});
  EXPECT_EQ(servers.code, 0) << servers.err;
  EXPECT_NE(servers.out.find("Хельсинки"), std::string::npos) << servers.out;
  // Typed without the flag, stored with it, as the next line checks against the daemon.
  EXPECT_EQ(Run({"select", "Хельсинки"}).code, 0);
  EXPECT_EQ(service_.daemon().Status().selected, "🇫🇮 Хельсинки");
  EXPECT_EQ(Run({"refresh"}).code, 0);
  EXPECT_EQ(Run({"down"}).code, 0);
  // Has to come last, since the commands above need the session. Forgetting also removes this
  // device from the account, hence the empty list.
  EXPECT_EQ(Run({"logout", "-forget"}).code, 0);
  EXPECT_TRUE(api_.DeviceIDs().empty());
}

TEST_F(SignInTest, AMalformedAccountAnswerShowsAsAShortErrorInTheStatus) {
  ASSERT_TRUE(service_.Start().ok());
  ASSERT_EQ(LogIn().code, 0);

  // The text breaks off inside a string. Its opening has 16 characters and 5 << 20 is 5242880, so
  // the input ends after column 5242896 and the error is reported at 5242897.
  api_.SetConfigs(R"([{"remarks":"pw-)" + std::string(5 << 20, 'k'));
  const std::string complaint =
      "core configs: parse error at line 1, column 5242897: syntax error while parsing value - "
      "invalid string: missing closing quote";
  Outcome refresh = Run({"refresh"});
  EXPECT_EQ(refresh.code, 1);
  // Failure messages print only the first 400 characters, in case the huge answer is echoed.
  EXPECT_NE(refresh.err.find(complaint), std::string::npos) << refresh.err.substr(0, 400);
  Outcome status = Run({"status", "-json"});
  ASSERT_EQ(status.code, 0) << status.err.substr(0, 400);
  auto record = base::ParseJson(status.out);
  ASSERT_TRUE(record.ok()) << status.out.substr(0, 400);
  // Equality, not a search: the stored error must end with the complaint and carry none of the
  // account's answer.
  EXPECT_EQ((*record)["error"], complaint);
  EXPECT_EQ(service_.log().find("pw-"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::connect::testing
