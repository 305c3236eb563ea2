// The `connect` program against a scripted local API server, for the answers a signed-out
// daemon cannot give: a server list, a connection, and a sign-in that completes.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/json.h"
#include "child.h"
#include "ipc/http_server.h"
#include "local_server.h"

namespace ombrix::connect::testing {
namespace {

using namespace std::chrono_literals;

ipc::HttpResponse JSON(const std::string& body) {
  return {200, "application/json; charset=utf-8", body};
}

// The server plays back a script instead of running a daemon: Script sets the status answers, Run
// starts the program against the socket, and Requests tells what the program sent. Tests can thus
// check both the printed text and the calls behind it.
class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = ombrix::testing::SocketPath("oc-scripted");
    auto err = server_.Start(socket_, [this](const std::shared_ptr<ipc::Exchange>& ex) {
      ex->Reply(Answer(ex->request()));
    });
    ASSERT_TRUE(err.ok()) << err;
  }

  // Status answers by the `after` they answer ("" for a plain read); other routes 204.
  ipc::HttpResponse Answer(const ipc::HttpRequest& r) {
    // The answers are made in the server's handler while the test may call Script or Requests, so
    // the script and the record are touched only under this lock.
    std::lock_guard lock(mu_);
    // Recorded as method, path and body, without the query, so status reads look alike whatever
    // their `after`. A request without a body keeps the trailing space, which expected strings
    // must include.
    requests_.push_back(r.method + " " + r.path + " " + r.body);
    if (r.path == "/v1/status") {
      auto it = r.query.find("after");
      // at() throws for an `after` that has no entry, so a script needs an answer for each version
      // the program is going to wait on.
      return JSON(statuses_.at(it == r.query.end() ? "" : it->second));
    }
    if (r.method == "POST" && r.path == "/v1/login")
      return JSON(R"({"url":"https://id.example/a"})");
    return {204, "", ""};
  }
  // Replaces the answers while the server keeps running, so one test can play several scripts. The
  // recorded requests are kept.
  void Script(std::map<std::string, std::string> statuses) {
    std::lock_guard lock(mu_);
    statuses_ = std::move(statuses);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  Outcome Run(const std::vector<std::string>& args) { return RunConnect(args, socket_); }

  std::string socket_;
  ombrix::testing::LocalServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> statuses_;
  std::vector<std::string> requests_;
};

// A flag is part of a server's stored name, and `active` repeats that name in full. The delay of
// 38 belongs to the active server, and the two byte counts are exact units: 2048 is 2,0 КБ and
// 1048576 is 1,0 МБ.
const std::string kConnected = R"({"version":4,"state":"connected","signed_in":true,
  "active":"🇩🇪 Frankfurt","selected":"","up":2048,"down":1048576,
  "servers":[{"name":"🇩🇪 Frankfurt","alive":true,"delay_ms":38},
             {"name":"🇫🇮 Helsinki","alive":false,"error":"timeout"}],
  "routing":{"rules":[],"ru":false,"default":"proxy"}})";

TEST_F(ScriptedTest, ServersAndSelectionByTheNamePeopleRead) {
  Script({{"", kConnected}});
  Outcome list = Run({"servers"});
  EXPECT_EQ(list.code, 0) << list.err;
  // The flag is printed as a country code after the name, and the names are padded to the longest:
  // "Helsinki (FI)" is one character shorter than "Frankfurt (DE)" and gets one more space.
  EXPECT_EQ(list.out,
            "* Frankfurt (DE)  38 мс  [используется]\n"
            "  Helsinki (FI)   нет ответа: timeout\n"
            "Выбор: автоматически (самый быстрый)\n");

  Outcome chosen = Run({"select", "Helsinki"});
  EXPECT_EQ(chosen.code, 0) << chosen.err;
  EXPECT_EQ(chosen.out, "Выбран сервер: Helsinki (FI)\n");
  // The name was typed without its flag, but the service must receive the stored one with it.
  // Using back() also shows that nothing was sent after the PUT.
  EXPECT_EQ(Requests().back(), R"(PUT /v1/settings {"selected":"🇫🇮 Helsinki"})");

  // Remembers where the earlier requests end, as they already hold a PUT. Beyond this point the
  // program may read the list, but must refuse the unknown name without changing settings.
  size_t sent = Requests().size();
  Outcome unknown = Run({"select", "Paris"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "Нет сервера «Paris». Список серверов: connect servers\n");
  for (size_t i = sent; i < Requests().size(); ++i) {
    EXPECT_FALSE(Requests()[i].starts_with("PUT")) << Requests()[i];
  }
}

TEST_F(ScriptedTest, StatusAndUpOfAConnection) {
  // The only entry is for a plain read and already says "connected", so `up` has to finish on it
  // without waiting for a later version.
  Script({{"", kConnected}});
  Outcome up = Run({"up"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "Подключено: Frankfurt (DE)\n");
  Outcome st = Run({"status"});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.out.find("Состояние:     Подключено\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Трафик:        ↑ 2,0 КБ  ↓ 1,0 МБ\n"), std::string::npos) << st.out;
  // The ping is looked up through the active server's entry in the list; the record has no ping of
  // its own.
  EXPECT_NE(st.out.find("Пинг:          38 мс\n"), std::string::npos) << st.out;
}

// The session arrives while the sign-in is still pending, then the pending sign-in goes.
TEST_F(ScriptedTest, LoginFollowsTheStatusUntilTheSessionArrives) {
  // Each entry is keyed by the version before it: the plain read gives version 1, `after` 1 gives
  // 2 with the session, and `after` 2 gives 3 without the pending address.
  Script({{"", R"({"version":1,"login":"https://id.example/a"})"},
          {"1", R"({"version":2,"login":"https://id.example/a","signed_in":true,)"
                R"("email":"anna@example.com"})"},
          {"2", R"({"version":3,"signed_in":true,"email":"anna@example.com"})"}});
  Outcome o = Run({"login"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Откройте адрес в браузере и войдите:\nhttps://id.example/a\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("Вход выполнен: anna@example.com\n")) << o.out;
  // The child has no desktop session, so it must not claim to have opened the address.
  EXPECT_EQ(o.out.find("Адрес открыт"), std::string::npos);

  // Answers depend on `after` and not on how often they were asked for, so the same script plays
  // again from version 1 and the paste also follows it to the session.
  Outcome pasted = Run({"login", "paste", "http://127.0.0.1:5/callback?code=c&state=s"});
  EXPECT_EQ(pasted.code, 0) << pasted.err;
  EXPECT_EQ(pasted.out, "Вход выполнен: anna@example.com\n");
  auto requests = Requests();
  // Searched for in the whole record, because status reads come after the POST.
  EXPECT_NE(
      std::find(requests.begin(), requests.end(),
                R"(POST /v1/login/paste {"address":"http://127.0.0.1:5/callback?code=c&state=s"})"),
      requests.end());
}

}  // namespace
}  // namespace ombrix::connect::testing

namespace ombrix::connect::testing {
namespace {

// Inserts `update` as raw JSON, so it must be a complete object. The version matters as well: it
// is the `after` of the program's next read.
std::string WithUpdate(int version, const std::string& update) {
  return R"({"version":)" + std::to_string(version) +
         R"(,"state":"disconnected","signed_in":false,"servers":[],)"
         R"("routing":{"rules":[],"ru":false,"default":"proxy"},"update":)" +
         update + "}";
}

TEST_F(ScriptedTest, UpdateInstallFollowsTheDownloadToItsEnd) {
  const std::string page = R"("installable":true,"page_url":"https://ombrix.net/d")";
  struct Case {
    const char* name;
    std::map<std::string, std::string> statuses;
    int code;
    std::string out, err;
  } cases[] = {
      {"installed",
       {{"", WithUpdate(3, R"({"version":"0.5.3","state":"downloading",)" + page + "}")},
        {"3", WithUpdate(
                  5, R"({"version":"0.5.3","state":"downloading","progress":0.42,)" + page + "}")},
        {"5",
         WithUpdate(6, R"({"version":"0.5.3","state":"installing","progress":1,)" + page + "}")}},
       0,
       "Скачивание: 0%\nСкачивание: 42%\nУстанавливается версия 0.5.3: служба перезапустится "
       "сама\n",
       ""},
      {"failed",
       {{"", WithUpdate(3, R"({"version":"0.5.3","state":"downloading",)" + page + "}")},
        {"3", WithUpdate(4, R"({"version":"0.5.3","state":"failed","error":"скачивание: )"
                            R"(apps: downloaded file failed verification: size or sha256 )"
                            R"(differs",)" +
                                page + "}")}},
       1,
       "Скачивание: 0%\n",
       "скачивание: apps: downloaded file failed verification: size or sha256 differs\n"},
  };
  // In the first case the versions go 3, 5, 6, so the keys are "3" and "5"; a skipped number is no
  // problem. Missing progress prints as 0%, 0.42 as 42%, and "installing" ends the command with
  // success. In the second, version 4 says "failed", so its error goes to stderr with status 1.
  for (const Case& c : cases) {
    Script(c.statuses);
    Outcome got = Run({"update", "install"});
    EXPECT_EQ(got.code, c.code) << c.name << ": " << got.err;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
  // The record still starts with the first case. The install request has to come before any status
  // read, or the program could follow an older state.
  EXPECT_EQ(Requests().front(), "POST /v1/update/install ");
}

}  // namespace
}  // namespace ombrix::connect::testing
