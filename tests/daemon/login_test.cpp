// Browser sign-in, the pasted address, cancelling, and sign-out with and without removing
// this device from the account.
#include <gtest/gtest.h>

#include <thread>

#include "world.h"

namespace ombrix::daemon {
namespace {

using base::Json;

class Login : public World {
 protected:
  // Starts a sign-in through the API and returns the address to open in the browser, or an empty
  // string if the answer is not JSON.
  std::string Begin() {
    auto res = Call("POST", "/v1/login");
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = base::ParseJson(res.body);
    return j.ok() ? (*j)["url"].get<std::string>() : "";
  }
};

TEST_F(Login, BrowserSignInIsSealedAndSurvivesARestart) {
  Start();
  std::string url = Begin();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind(idp_.Issuer() + "/oauth2/auth?", 0), 0u) << url;
  Json pending = Status();
  EXPECT_EQ(pending["login"], url);
  EXPECT_EQ(pending["signed_in"], false);

  std::string page = Browse(url);
  EXPECT_NE(page.find("Вход выполнен"), std::string::npos) << page;
  // Waiting for signed_in alone could return before the refresh has filled in the device and
  // servers checked below.
  Json s = WaitFor([](const Json& s) { return s["signed_in"] == true && s.contains("device"); });
  EXPECT_EQ(s["email"], "user@example.com");
  EXPECT_FALSE(s.contains("login"));
  EXPECT_EQ(s["servers"].size(), 2u) << "the account is refreshed right after signing in";
  EXPECT_EQ(s["state"], "disconnected");
  EXPECT_NE(Log().find("msg=\"signed in\" email=user@example.com"), std::string::npos);

  std::string state = StateFile();
  EXPECT_NE(state.find("\"session\": \"aesgcm:"), std::string::npos) << state;
  // The prefix above shows only that the session is marked as sealed; this loop checks that none
  // of the provider's secrets stands in the file as plain text.
  for (const std::string& secret : idp_.Secrets()) {
    EXPECT_EQ(state.find(secret), std::string::npos) << "state.json holds " << secret;
  }

  // The second run has only the saved state to go by, so being signed in again proves that the
  // sealed session can be opened after a restart.
  Stop();
  Start();
  Json again = Status();
  EXPECT_EQ(again["signed_in"], true);
  EXPECT_EQ(again["email"], "user@example.com");
}

TEST_F(Login, NoStatusShowsASuccessfulSignInAsEnded) {
  Start();
  std::string url = Begin();
  // Every status from here on, as a window following the long-poll sees them.
  std::vector<Json> seen;
  // The follower polls on its own thread because Browse occupies this one. Each request passes the
  // last version seen and so asks for something newer.
  std::thread follower([&] {
    uint64_t after = d_->Status().version;
    for (;;) {
      Json s = Status("?after=" + std::to_string(after));
      // An unchanged version means the poll ended without news; leaving here keeps the thread from
      // looping forever if the sign-in stalls.
      if (s["version"] == after) break;
      after = s["version"];
      seen.push_back(s);
      if (s.contains("device")) break;
    }
  });
  Browse(url);
  // The join must come before seen is read, since the vector has no lock of its own.
  follower.join();
  ASSERT_FALSE(seen.empty());
  for (const Json& s : seen) {
    // Signing in must replace the pending address in one step. A status with neither would look to
    // a window like a sign-in that had failed.
    EXPECT_TRUE(s.contains("login") || s["signed_in"] == true) << s.dump();
  }
}

TEST_F(Login, ASecondSignInCancelsTheFirst) {
  Start();
  std::string first = Begin();
  std::string second = Begin();
  EXPECT_NE(first, second);
  // Waits on the log, because the status shows a pending login both before and after the first one
  // is cancelled.
  Json s = WaitFor([this](const Json&) {
    return Log().find("msg=\"sign-in ended\" err=\"sign-in cancelled\"") != std::string::npos;
  });
  EXPECT_EQ(s["login"], second);
  EXPECT_NE(Browse(second).find("Вход выполнен"), std::string::npos);
  WaitFor([](const Json& s) { return s["signed_in"] == true && s.contains("device"); });
  // A single code exchange shows that only the second sign-in was completed with the provider.
  EXPECT_EQ(idp_.Exchanges(), 1);
}

TEST_F(Login, APastedAddressCompletesTheSignIn) {
  Start();
  // With no sign-in pending, even a well-formed callback address is refused, and the message tells
  // the user to start one first.
  auto none = Call("POST", "/v1/login/paste", R"({"address":"http://127.0.0.1:1/callback"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ((*base::ParseJson(none.body))["message"], "Вход не начат: сначала connect login");

  std::string url = Begin();
  // This is the address the provider would send the browser back to, which the user copies by hand
  // when the browser cannot reach the daemon.
  std::string back = RedirectOf(url);
  ASSERT_NE(back.find("/callback?"), std::string::npos) << back;

  auto bad = Call("POST", "/v1/login/paste", R"({"address":"not a redirect"})");
  EXPECT_EQ(bad.status, 400);
  Json problem = *base::ParseJson(bad.body);
  EXPECT_EQ(problem["code"], "bad_redirect");
  EXPECT_EQ(problem["message"],
            "это не адрес возврата: нужна строка вида http://127.0.0.1:…/callback?code=…");
  EXPECT_EQ(Status()["login"], url) << "a bad paste leaves the sign-in pending";

  // Pasted text often brings spaces and a line break with it; the 204 below requires that they do
  // no harm.
  Json body{{"address", "  " + back + "\n"}};
  auto res = Call("POST", "/v1/login/paste", body.dump());
  EXPECT_EQ(res.status, 204) << res.body;
  WaitFor([](const Json& s) { return s["signed_in"] == true && s.contains("device"); });
}

TEST_F(Login, CancellingEndsThePendingSignIn) {
  Start();
  EXPECT_EQ(Call("DELETE", "/v1/login").status, 204);  // nothing pending: nothing happens
  // Version 0 shows that a cancel with nothing pending does not count as a status change, so
  // long-polling windows are not woken for it.
  EXPECT_EQ(Status()["version"], 0);
  Begin();
  EXPECT_EQ(Call("DELETE", "/v1/login").status, 204);
  Json s = WaitFor([](const Json& s) { return !s.contains("login"); });
  EXPECT_EQ(s["signed_in"], false);
  EXPECT_FALSE(s.contains("error_code")) << "an ended sign-in is only logged";
}

TEST_F(Login, APendingSignInEndsByItselfAtItsTimeLimit) {
  // The limit is cut to 200 ms so that the sign-in expires within the test; nobody opens the
  // address.
  Start([](Options& o) { o.login_limit = std::chrono::milliseconds(200); });
  Begin();
  Json s = WaitFor([](const Json& s) { return !s.contains("login"); });
  EXPECT_EQ(s["signed_in"], false);
  // The logged reason sets a timeout apart from a cancel, which logs "sign-in cancelled".
  EXPECT_NE(Log().find("msg=\"sign-in ended\" err=\"context deadline exceeded\""),
            std::string::npos)
      << Log();
}

TEST_F(Login, ARefusedSignInIsOnlyLogged) {
  Start();
  idp_.Deny(true);
  std::string page = Browse(Begin());
  EXPECT_NE(page.find("Не удалось войти"), std::string::npos) << "[" << page << "]";
  Json s = WaitFor([](const Json& s) { return !s.contains("login"); });
  EXPECT_EQ(s["signed_in"], false);
  // The pattern leaves the quote open after access_denied, so a description from the provider may
  // follow it.
  EXPECT_NE(Log().find("msg=\"sign-in ended\" err=\"access_denied"), std::string::npos) << Log();
}

TEST_F(Login, SignInWithAutoConnectConnects) {
  Start();
  ASSERT_EQ(Call("PUT", "/v1/settings", R"({"auto_connect":true})").status, 204);
  Browse(Begin());
  WaitFor([](const Json& s) { return s["state"] == "connected"; });
  // The fake core counts every Start call, so 1 also rules out a second start during the automatic
  // connect.
  EXPECT_EQ(core_->starts, 1);
}

TEST_F(Login, SignOutKeepsOrForgetsTheDevice) {
  Start();
  SignIn();
  ASSERT_EQ(Call("POST", "/v1/connect").status, 204);
  // Taken before signing out, because the status no longer names the device afterwards.
  std::string device = api_.DeviceIDs().at(0);

  ASSERT_EQ(Call("POST", "/v1/logout").status, 204);
  Json out = Status();
  EXPECT_EQ(out["signed_in"], false);
  EXPECT_EQ(out["state"], "disconnected");
  EXPECT_FALSE(out.contains("access"));
  EXPECT_FALSE(out.contains("device"));
  EXPECT_TRUE(out["servers"].empty());
  EXPECT_EQ(idp_.Revoked().size(), 1u);
  std::string state = StateFile();
  EXPECT_NE(state.find(device), std::string::npos) << "kept for the next sign-in";
  // With this flag cleared, the saved state no longer records the connection that the sign-out
  // ended.
  EXPECT_NE(state.find("\"was_connected\": false"), std::string::npos) << state;
  EXPECT_EQ(state.find("session"), std::string::npos);

  SignIn();
  // Still one creation after two sign-ins: the id kept in the state file was matched to the
  // account's device instead of using up another place.
  EXPECT_EQ(api_.CreatedDevices().size(), 1u) << "the same device is found again";

  // Forgetting differs from the plain sign-out above in two ways: the device leaves the account,
  // and its id leaves the state file.
  ASSERT_EQ(Call("POST", "/v1/logout?forget=true").status, 204);
  EXPECT_TRUE(api_.DeviceIDs().empty());
  EXPECT_EQ(StateFile().find(device), std::string::npos);
}

TEST_F(Login, ForgettingADeviceTheAccountNoLongerHasStillSignsOut) {
  Start();
  SignIn();
  // The device disappears on the account's side first, so the daemon asks to remove something
  // already gone. That must count as success, or the user could not sign out.
  api_.RemoveDevice(api_.DeviceIDs().at(0));
  ASSERT_EQ(Call("POST", "/v1/logout?forget=true").status, 204);
  EXPECT_EQ(Status()["signed_in"], false);
}

TEST_F(Login, ARefusedDeviceRemovalKeepsTheSession) {
  Start();
  SignIn();
  api_.FailNext(500, R"({"code":"internal","message":"try later"})");
  auto res = Call("POST", "/v1/logout?forget=true");
  EXPECT_EQ(res.status, 500);
  // The account's code "internal" is not passed on: it becomes the general "error", while the
  // message is kept, as for the unlisted API code in the Describe test.
  EXPECT_EQ(*base::ParseJson(res.body), (Json{{"code", "error"}, {"message", "try later"}}));
  Json s = Status();
  // Removal comes before the session is dropped, so a refusal leaves the user signed in and able
  // to try again.
  EXPECT_EQ(s["signed_in"], true);
  EXPECT_EQ(s["error"], "try later");
  EXPECT_EQ(api_.DeviceIDs().size(), 1u);
}

TEST_F(Login, NoSecretReachesALogLineAnErrorOrTheStatus) {
  idp_.SetExpiresIn(0);  // every account call refreshes first
  Start();
  std::vector<std::string> seen;
  SignIn();
  seen.push_back(Status().dump());
  auto refresh = Call("POST", "/v1/refresh");
  seen.push_back(refresh.body);
  auto connect = Call("POST", "/v1/connect");
  seen.push_back(connect.body);
  seen.push_back(Status().dump());
  api_.Unauthorized(2);
  seen.push_back(Call("POST", "/v1/refresh").body);
  seen.push_back(Status().dump());
  seen.push_back(Call("POST", "/v1/logout").body);
  // Makes sure tokens really were renewed, so the search below also covers secrets issued after
  // the sign-in.
  EXPECT_GE(idp_.Refreshes(), 2);

  std::string log = Log();
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(idp_.Secrets().empty());
  for (const std::string& secret : idp_.Secrets()) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
    for (const std::string& text : seen) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "answered: " << secret;
    }
  }
}

}  // namespace
}  // namespace ombrix::daemon
