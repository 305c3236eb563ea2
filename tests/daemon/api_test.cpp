/*
 * Runs a real daemon on a Unix socket with a fake core and a fake network, and drives it through
 * HTTP requests as a client would. Tests write state files first where they need them, start the
 * daemon, send commands, then read the outcome from the status, the state file, the log or the
 * fakes' counters. The status version ties much of it together: it starts at 0, goes up with
 * changes and releases waiting long polls. The last test needs no daemon and compares size limits
 * only.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_full.h"
#include "core/core.h"
#include "daemon/daemon.h"
#include "fakes.h"
#include "geodata/geodata.h"
#include "http_client.h"
#include "http_server.h"
#include "ipc/limits.h"
#include "ipc/transport.h"
#include "ombrix/build_settings.h"
#include "routing/rules.h"
#include "served_daemon.h"
#include "temp_dir.h"
#include "world.h"

namespace ombrix::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::Json;

// A test may call Stop and Start again: the folder and the fakes belong to the fixture, so saved
// state and counters carry over to the next daemon. Files meant to be loaded must be written
// before Start.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "state");
    sock_ = (dir_ / "api.sock").string();
  }
  void TearDown() override { Stop(); }
  // Gives up the fixture's own reference before stopping the server, so that d_ does not keep the
  // daemon alive past the stop. It runs again from TearDown, hence also after a test that has
  // already stopped.
  void Stop() {
    d_.reset();
    served_.Stop();
  }

  void Start(std::string geosite_source = "none") {
    Options o;
    o.geosite_source = geosite_source;
    o.version = "v0.5.2";
    o.state_dir = dir_ / "state";
    o.core = core_;
    o.net = net_;
    // Closed ports on this machine: nothing here reaches the service's real endpoints.
    o.auth.issuer = "https://127.0.0.1:9";
    o.api_base = "https://127.0.0.1:9/api";
    o.update_feed.base_url = "https://127.0.0.1:9/api";
    auto err = served_.Start(o, sock_);
    // A failed ASSERT in a helper returns from the helper only. The test body carries on with d_
    // still null, so this failure is the one to read first when later calls fail too.
    ASSERT_TRUE(err.ok()) << err;
    d_ = served_.daemon();
  }
  std::string Log() { return served_.log(); }

  testing::HttpResult Call(const std::string& method, const std::string& target,
                           const std::string& body = "") {
    // Long polls stay open until something changes, so the client's limit is far longer than the
    // pauses the tests make on purpose.
    return testing::Call(sock_, method, target, body, 40s);
  }
  Json Status(const std::string& query = "") {
    auto res = Call("GET", "/v1/status" + query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "application/json; charset=utf-8");
    return *base::ParseJson(res.body);
  }
  Json Body(const testing::HttpResult& r) { return *base::ParseJson(r.body); }
  std::string StateFile() { return *base::ReadFile(dir_ / "state" / "state.json"); }

  testing::TempDir tmp_{"ombrix-api"};
  // Refers into tmp_, which must therefore be declared before it. The fakes and served_ come later
  // and are destroyed first, while the folder still exists.
  const fs::path& dir_ = tmp_.path();
  std::string sock_;
  std::shared_ptr<fakes::Core> core_ = std::make_shared<fakes::Core>();
  std::shared_ptr<fakes::Net> net_ = std::make_shared<fakes::Net>();
  std::shared_ptr<Daemon> d_;
  testing::ServedDaemon served_;
};

TEST_F(ApiTest, SignedOutDisconnectedStatus) {
  Start();
  Json s = Status();
  EXPECT_EQ(s["version"], 0);
  EXPECT_EQ(s["daemon_version"], "v0.5.2");
  EXPECT_FALSE(s["core_version"].get<std::string>().empty());
  EXPECT_EQ(s["signed_in"], false);
  EXPECT_EQ(s["state"], "disconnected");
  EXPECT_EQ(s["servers"], Json::array());
  EXPECT_EQ(s["routing"], (Json{{"rules", Json::array()}, {"ru", false}, {"default", "proxy"}}));
  // Fields with nothing to say are left out altogether, not sent as null or empty text, so clients
  // have to test for their presence.
  for (const char* absent : {"email", "login", "access", "device", "active", "connected_at",
                             "error", "error_code", "refreshed"}) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  EXPECT_EQ(s["update"], (Json{{"installable", false}, {"page_url", settings::kPageURL}}));
}

// A number equal to the current version would make the request wait, so each of these has to be
// treated as if after were missing. The long value is 2^64, one more than an unsigned 64-bit
// integer holds, and %20 decodes to a leading space.
TEST_F(ApiTest, AfterThatIsNotAPlainNumberAnswersAtOnce) {
  Start();
  for (std::string q : {"?after=abc", "?after=-1", "?after=+1", "?after=%201",
                        "?after=", "?after=1.0", "?after=18446744073709551616", "?x=1"}) {
    auto t0 = std::chrono::steady_clock::now();
    Json s = Status(q);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << q;
    EXPECT_EQ(s["version"], 0) << q;
  }
}

// Two requests must wait: one holding the current version 0, and one holding 2^64-1, which is
// ahead of anything the daemon has reached. Both wake on the first change, even though the new
// version 1 is still far below the second number.
TEST_F(ApiTest, LongPollWaitsUntilAChangeAndAnswersOlderVersionsAtOnce) {
  Start();
  auto current = std::async(std::launch::async, [&] { return Status("?after=0"); });
  auto ahead =
      std::async(std::launch::async, [&] { return Status("?after=18446744073709551615"); });
  EXPECT_EQ(current.wait_for(300ms), std::future_status::timeout);
  // The 300 ms wait on the line before has covered this request as well, so a short look is
  // enough.
  EXPECT_EQ(ahead.wait_for(10ms), std::future_status::timeout);

  EXPECT_EQ(Call("PUT", "/v1/settings", "{}").status, 204);  // changes nothing, still a change
  ASSERT_EQ(current.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(ahead.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(current.get()["version"], 1);
  EXPECT_EQ(ahead.get()["version"], 1);
  EXPECT_EQ(Status("?after=0")["version"], 1);  // older than current: at once
}

// The refusal shows in three places: the answer to the caller, the status for other clients, and
// the log. The log carries the internal English error, the other two the text for the user.
TEST_F(ApiTest, ConnectWhileSignedOutRecordsTheProblem) {
  Start();
  auto res = Call("POST", "/v1/connect");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Body(res), (Json{{"code", "signed_out"}, {"message", "Войдите в аккаунт Ombrix"}}));
  Json s = Status();
  EXPECT_EQ(s["state"], "disconnected");
  EXPECT_EQ(s["error_code"], "signed_out");
  EXPECT_EQ(s["error"], "Войдите в аккаунт Ombrix");
  EXPECT_GE(s["version"].get<uint64_t>(), 3u);  // connecting, disconnected, failure
  EXPECT_NE(Log().find("level=WARN msg=problem code=signed_out err=\"signed out\""),
            std::string::npos);

  EXPECT_EQ(Call("POST", "/v1/refresh").status, 401);
  EXPECT_EQ(Call("POST", "/v1/disconnect").status, 204);  // clears the failure
  s = Status();
  EXPECT_FALSE(s.contains("error_code"));
  // Nothing was ever brought up, yet both fakes must have been told to stop. Tearing down does not
  // depend on a connection having been made, and the counts are lower bounds because more than one
  // step may do it.
  EXPECT_GE(core_->stops, 1);
  EXPECT_GE(net_->downs, 1);
}

// The settings request works as a patch. The first body sets three keys and the second only one,
// after which the other two must still hold their values.
TEST_F(ApiTest, SettingsChangeAndPersist) {
  Start();
  EXPECT_EQ(
      Call("PUT", "/v1/settings",
           R"({"selected":"🇩🇪 Frankfurt","auto_connect":true,)"
           R"("routing":{"rules":[{"kind":"domain","values":["Example.COM"],"action":"direct"}],)"
           R"("default":"block"}})")
          .status,
      204);
  Json s = Status();
  EXPECT_EQ(s["selected"], "🇩🇪 Frankfurt");
  EXPECT_EQ(s["auto_connect"], true);
  EXPECT_EQ(s["routing"]["default"], "block");
  ASSERT_EQ(s["routing"]["rules"].size(), 1u);
  EXPECT_EQ(s["routing"]["rules"][0]["values"][0], "domain:example.com");  // normalised
  // The state file is written with a space after the colon, and the search text has to match that
  // layout exactly.
  EXPECT_NE(StateFile().find("\"selected\": \"🇩🇪 Frankfurt\""), std::string::npos);

  // Present and empty switches to the automatic choice; absent keys stay.
  EXPECT_EQ(Call("PUT", "/v1/settings", R"({"selected":""})").status, 204);
  s = Status();
  EXPECT_EQ(s["selected"], "");
  EXPECT_EQ(s["auto_connect"], true);
  EXPECT_EQ(s["routing"]["default"], "block");
  // The automatic choice is stored by leaving the key out of the file, although the status reports
  // it as an empty string.
  EXPECT_EQ(StateFile().find("\"selected\""), std::string::npos);
}

// The first three bodies fail while being decoded. The last is well-formed JSON with an unknown
// rule kind and so gets its own code. One daemon serves all four, and version 0 at the end shows
// that none of them counted as a change.
TEST_F(ApiTest, BadSettingsAreRefusedAndChangeNothing) {
  Start();
  struct Case {
    std::string body;
    std::string code;
  } cases[] = {
      {"", "invalid_json"},
      {"{", "invalid_json"},
      {R"({"auto_connect":"yes"})", "invalid_json"},
      {R"({"routing":{"rules":[{"kind":"planet","values":["x"],"action":"direct"}]}})",
       "invalid_rule"},
  };
  for (const auto& c : cases) {
    auto res = Call("PUT", "/v1/settings", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    Json p = Body(res);
    EXPECT_EQ(p["code"], c.code) << c.body;
    EXPECT_FALSE(p["message"].get<std::string>().empty()) << c.body;
  }
  EXPECT_EQ(Status()["version"], 0);
}

TEST_F(ApiTest, BodiesThatAreNotUTF8OrTooDeepAreInvalidJSONInAReadableAnswer) {
  Start();
  // Both bad bodies fail at column 14. The text before the value takes 13 bytes in the first, and
  // its first byte 0xff is already wrong. It takes 12 in the second, where 0xc3 may start a
  // character and only the next byte, 0x28, breaks it.
  const std::string bad_utf8 =
      "parse error at line 1, column 14: syntax error while parsing value - invalid string: "
      "ill-formed UTF-8 byte";
  struct Case {
    std::string target, body, message;
  } cases[] = {
      {"/v1/settings", "{\"selected\":\"\xff\xfe\"}", bad_utf8},
      {"/v1/login/paste", "{\"address\":\"\xc3\x28\"}", bad_utf8},
      {"/v1/settings", "{\"routing\":" + std::string(100000, '['),
       "parse error at line 1, column 139: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Call(c.target == "/v1/settings" ? "PUT" : "POST", c.target, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.content_type, "application/json; charset=utf-8");
    // Parsing the answer checks that the refused bytes were not copied into the message, where
    // they would make the answer itself unreadable.
    auto body = base::ParseJson(res.body);
    ASSERT_TRUE(body.ok()) << res.body;
    EXPECT_EQ(*body, (Json{{"code", "invalid_json"}, {"message", c.message}}));
  }
  EXPECT_EQ(Status()["version"], 0);
}

// The cases share one daemon and run in order. Pasting an address must come before the case that
// starts a login, because no_login is the answer only while none is waiting. Cancelling succeeds
// both with and without a login under way.
TEST_F(ApiTest, CommandsAnswerWhatThisBuildCanDo) {
  Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  } cases[] = {
      {"DELETE", "/v1/login", "", 204, ""},
      {"POST", "/v1/login/paste", R"({"address":"http://127.0.0.1:1/cb?code=x"})", 400, "no_login"},
      {"POST", "/v1/login/paste", "", 400, "invalid_json"},
      {"POST", "/v1/login/paste", "[]", 400, "invalid_json"},
      {"POST", "/v1/login/paste", "5", 400, "invalid_json"},
      {"POST", "/v1/login/paste", R"("x")", 400, "invalid_json"},
      {"POST", "/v1/login/paste", "null", 400, "invalid_json"},
      {"POST", "/v1/login/paste", R"({"address":5})", 400, "invalid_json"},
      {"POST", "/v1/login", "", 200, ""},
      {"DELETE", "/v1/login", "", 204, ""},
      {"POST", "/v1/update/check", "", 502, "offline"},
      {"POST", "/v1/update/install", "", 400, "update_manual"},
      {"GET", "/v1/nothing", "", 404, ""},
      {"POST", "/v1/status", "", 404, ""},
      {"GET", "/v1/connect", "", 404, ""},
      {"GET", "/status", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = Call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // An empty code in the table means that the body is not looked at, as for 204 answers, which
    // have none.
    if (!c.code.empty()) {
      EXPECT_EQ(Body(res)["code"], c.code) << c.method << " " << c.target;
    }
    // A known path with the wrong method is answered like an unknown path: 404 in plain text,
    // without the JSON problem object.
    if (c.status == 404) {
      EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
    }
  }
}

// Signing out removes the servers in each case and keeps the install id. The device id goes only
// when the query value is exactly the lower-case word true, so TRUE and 1 leave it in place.
TEST_F(ApiTest, LogoutForgetsTheDeviceOnlyForExactlyTrue) {
  for (auto [query, forgets] : {std::pair{"?forget=TRUE", false}, std::pair{"?forget=1", false},
                                std::pair{"", false}, std::pair{"?forget=true", true}}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "state" / "state.json",
                                      R"({"install_id":"desk-a","device_id":"dev-7",)"
                                      R"("servers":[{"name":"x"}]})",
                                      0600)
                    .ok());
    Start();
    EXPECT_EQ(Call("POST", std::string("/v1/logout") + query).status, 204) << query;
    std::string state = StateFile();
    // Compares two truth values: whether the id is gone from the file, and whether this query
    // should have removed it.
    EXPECT_EQ(state.find("dev-7") == std::string::npos, forgets) << query;
    EXPECT_EQ(state.find("servers"), std::string::npos) << query;
    EXPECT_NE(state.find("desk-a"), std::string::npos) << query;
    // The next round writes a new state file, which must not happen under a running daemon that
    // has already read the old one and may save over it.
    Stop();
  }
}

// The same tokens are sealed twice under different keys. With the foreign key the daemon starts
// signed out instead of failing. With the key file next to the state folder it restores the
// session, which also pins down where the daemon looks for its key.
TEST_F(ApiTest, SessionSealedUnderAnotherKeyReadsAsSignedOut) {
  auth::Tokens t{"at", "rt", *base::Time::Parse("2030-01-01T00:00:00Z"), "user@example.com", "s"};
  Persisted foreign;
  foreign.install_id = "desk-b";
  ASSERT_TRUE(foreign.SetSession(Sealer(dir_ / "elsewhere" / "seal.key"), t).ok());
  ASSERT_TRUE(Store(dir_ / "state" / "state.json").Save(foreign).ok());
  Start();
  EXPECT_EQ(Status()["signed_in"], false);
  // The unreadable text stays until a sign-in or sign-out replaces it.
  EXPECT_NE(StateFile().find(foreign.session), std::string::npos);
  Stop();

  // Copying keeps the install id and the other fields, so the key that sealed the session is the
  // only thing that differs between the two starts.
  Persisted own = foreign;
  ASSERT_TRUE(own.SetSession(Sealer(dir_ / "seal.key"), t).ok());
  ASSERT_TRUE(Store(dir_ / "state" / "state.json").Save(own).ok());
  Start();
  Json s = Status();
  EXPECT_EQ(s["signed_in"], true);
  EXPECT_EQ(s["email"], "user@example.com");
  // The account API of this build is a closed port on this machine.
  auto res = Call("POST", "/v1/connect");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Body(res)["code"], "offline");
  // The tokens are searched for with their quotes, since the bare letters "at" and "rt" turn up
  // inside ordinary words of the log.
  for (const std::string& secret : {std::string("\"at\""), std::string("\"rt\"")}) {
    EXPECT_EQ(Log().find(secret), std::string::npos);
  }
}

// The list and its description are on disk before the start, so the daemon has to pick them up
// without any download. The count of 2 comes from the categories in the data file, while the
// version and date come from the JSON beside it.
TEST_F(ApiTest, ALoadedCatalogueShowsInTheStatusAndTheCoreIsPointedAtIt) {
  fs::path geo = dir_ / "state" / "geo";
  fs::create_directories(geo);
  std::vector<geodata::Category> cats{
      {"CATEGORY-RU", {{geodata::DomainType::kDomain, "ya.ru", {}}}},
      {"GOOGLE", {{geodata::DomainType::kDomain, "google.com", {}}}}};
  ASSERT_TRUE(
      base::WriteFileAtomic(geo / "dlc.dat", geodata::SerializeCategories(cats), 0644).ok());
  ASSERT_TRUE(base::WriteFileAtomic(geo / "dlc.json",
                                    R"({"sha256":"00","updated":"2026-12-20T10:00:00Z",)"
                                    R"("version":"202612200000"})",
                                    0644)
                  .ok());
  Start();
  Json s = Status();
  ASSERT_TRUE(s.contains("geosite")) << s.dump();
  EXPECT_EQ(
      s["geosite"],
      (Json{{"version", "202612200000"}, {"updated", "2026-12-20T10:00:00Z"}, {"categories", 2}}));
  {
    // The fake core's fields are guarded by its mutex because daemon threads may write them. The
    // inner block lets go of the lock before the test goes on.
    std::lock_guard lock(core_->mu);
    EXPECT_EQ(core_->asset_folder, geo.string()) << "the core reads the same list";
  }
  // The folder has to reach the core without setenv, which would change the environment of the
  // whole process.
  EXPECT_EQ(std::getenv(core::kAssetEnv), nullptr) << "the service's own environment stays";
}

// The version is taken from the redirect: the HEAD answer points into a folder named 202612220000,
// and that name must appear in the status and the log. The sum is computed from the very bytes
// served, so the downloaded list matches it.
TEST_F(ApiTest, TheCatalogueLoopFetchesTheListAndBumpsTheStatus) {
  std::vector<geodata::Category> cats{
      {"CATEGORY-RU", {{geodata::DomainType::kDomain, "ya.ru", {}}}}};
  std::string bytes = geodata::SerializeCategories(cats);
  testing::HttpServer server;
  server.Set("HEAD", "/latest/dlc.dat.sha256sum",
             testing::Answer{302, "", "/download/202612220000/dlc.dat.sha256sum"});
  server.Set("GET", "/download/202612220000/dlc.dat.sha256sum",
             testing::Answer{200, base::Hex(base::Sha256(bytes)) + "  dlc.dat\n"});
  server.Set("GET", "/download/202612220000/dlc.dat", testing::Answer{200, bytes});
  Start(server.Url("/latest/dlc.dat"));

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The thread gets its own copies of the daemon pointer and the context, so it depends on neither
  // the fixture member nor the local names.
  std::thread run([d = d_, ctx = ctx] { d->Run(ctx); });
  Json s = Status("?after=0");
  // Each pass waits for the next change by sending back the version it last saw. The list need not
  // arrive with the first change, and the bound of 50 keeps a stream of other changes from looping
  // forever.
  for (int i = 0; i < 50 && !s.contains("geosite"); ++i) {
    s = Status("?after=" + std::to_string(s["version"].get<uint64_t>()));
  }
  // Cancel and join come before the assertions, because an ASSERT that returned with the thread
  // still joinable would terminate the program.
  cancel();
  run.join();
  ASSERT_TRUE(s.contains("geosite")) << s.dump();
  EXPECT_EQ(s["geosite"]["version"], "202612220000");
  EXPECT_EQ(s["geosite"]["categories"], 1);
  EXPECT_GE(s["version"].get<uint64_t>(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "state" / "geo" / "dlc.dat"));
  EXPECT_NE(Log().find("msg=\"category list updated\" version=202612220000"), std::string::npos)
      << Log();
}

// Runs `check` as nobody (no login session) in a child; its exit status.
int AsNobody(const fs::path& dir, const std::function<int()>& check) {
  fs::permissions(dir, fs::perms::all);  // let the other user reach the socket
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group
    // any more. Status 100 marks a failed switch, apart from the numbers the checks return.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(check());
  }
  int status = 0;
  // A child killed by a signal has no exit status and is reported as -1, so a crash cannot pass
  // for 0.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Expectations that failed in the child would not reach the parent's results, so the check returns
// a number instead: 1 for the plain request, 2 for the one refused before its body.
TEST_F(ApiTest, PeersWithoutALocalSessionAreForbidden) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start();
  int failed = AsNobody(dir_, [this] {
    auto res = testing::Call(sock_, "GET", "/v1/status", "", 5s);
    if (res.status != 403 || res.body.find("\"forbidden\"") == std::string::npos) return 1;
    // Refused on its header: the promised body is never waited for.
    auto t0 = std::chrono::steady_clock::now();
    testing::RawResult r = testing::Raw(
        sock_, "PUT /v1/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 16000000\r\n\r\n", 5s);
    if (r.status() != 403 || !r.closed || std::chrono::steady_clock::now() - t0 > 2s) return 2;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Status()["version"], 0);  // root still gets in
}

// One user cannot hold more than its share of the service's connections; root is never
// turned away.
TEST_F(ApiTest, AUsersConnectionsAreBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start();
  int failed = AsNobody(dir_, [this] {
    std::vector<int> held;
    int turned_away = 0;
    // Of the 40 connections opened by one user 8 must be turned away, which puts that user's share
    // at 32. They stay open together, because a closed one would free its place.
    for (int i = 0; i < 40; ++i) {
      auto fd = ipc::Dial(sock_);
      if (!fd.ok()) return 1;
      held.push_back(*fd);
    }
    std::this_thread::sleep_for(300ms);
    for (int fd : held) {
      char buf[64] = {};
      // Nothing was sent on these sockets, so an accepted one has nothing to read and recv returns
      // -1 at once. A refused one already holds its answer, whose first 12 bytes are the protocol
      // and the status.
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 12 &&
          std::string(buf, 12) == "HTTP/1.1 429") {
        ++turned_away;
      }
    }
    for (int fd : held) ::close(fd);
    return turned_away == 8 ? 0 : 2;
  });
  EXPECT_EQ(failed, 0);
  // Root holds 40 long polls, more than the 32 allowed above. One that arrives only after the
  // settings change still passes, since version 0 is then old and is answered with version 1 at
  // once.
  std::vector<std::future<Json>> roots;
  for (int i = 0; i < 40; ++i)
    roots.push_back(std::async(std::launch::async, [&] { return Status("?after=0"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Call("PUT", "/v1/settings", "{}").status, 204);
  for (auto& r : roots) EXPECT_EQ(r.get()["version"], 1);
}

// Long-polls woken by one change all answer with the one record of the new version.
TEST_F(ApiTest, WokenLongPollsShareTheNewRecord) {
  Start();
  std::vector<std::future<testing::HttpResult>> polls;
  for (int i = 0; i < 20; ++i) {
    polls.push_back(
        std::async(std::launch::async, [&] { return Call("GET", "/v1/status?after=0"); }));
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(Call("PUT", "/v1/settings", R"({"selected":"Amsterdam"})").status, 204);
  // A future can be read only once, so the first body is kept and the others are compared with it
  // byte for byte.
  std::string first = polls[0].get().body;
  EXPECT_EQ(Body({200, "", first})["selected"], "Amsterdam");
  EXPECT_EQ(Body({200, "", first})["version"], 1);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i].get().body, first);
}

// The server's thread never waits for the daemon's state lock, which a settings change holds
// while it saves: an unchanged status and requests that need nothing of the daemon answer at
// once. Here the save fails, and the change is held up while it logs that under the lock.
TEST_F(ApiTest, TheServerDoesNotWaitForTheStateLock) {
  std::promise<void> saving;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  served_.OnLog([&](std::string_view line) {
    // Only the first matching log line blocks. Later ones must pass, because setting the same
    // promise twice throws, and the log callback may run on several threads, hence the atomic
    // exchange.
    if (line.find("save state") == std::string_view::npos || held.exchange(true)) return;
    saving.set_value();
    released.wait();
  });
  Start();
  ASSERT_EQ(Status()["version"], 0);
  fs::remove(dir_ / "state" / "state.json");
  fs::create_directory(dir_ / "state" / "state.json");  // no file can replace a folder

  auto change = std::async(std::launch::async,
                           [&] { return Call("PUT", "/v1/settings", R"({"selected":"x"})"); });
  // From here the change is known to be inside its log call, so the two requests below really do
  // run while it is held up.
  ASSERT_EQ(saving.get_future().wait_for(10s), std::future_status::ready);
  auto status = std::async(std::launch::async, [&] { return Call("GET", "/v1/status"); });
  auto missing = std::async(std::launch::async, [&] { return Call("GET", "/v1/nothing"); });
  // These are EXPECTs so that release is reached even on failure. Returning early would destroy
  // the async futures first, and their destructors would wait for a change that nobody lets go.
  EXPECT_EQ(status.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(missing.wait_for(2s), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(Body(status.get())["version"], 0);
  EXPECT_EQ(missing.get().status, 404);
  EXPECT_EQ(change.get().status, 500);
  EXPECT_EQ(Status()["selected"], "") << "a change that is not on disk does not take effect";
}

// The client reads answers up to its limit; the status of the largest routing a settings
// request can carry must fit. Normalising grows values by a kind prefix, lower case and the
// ASCII form of international names; the shortest values grow the most.
TEST(AnswerLimit, CoversTheStatusOfTheLargestRouting) {
  // Builds the UTF-8 bytes by hand, two below U+0800 and three from there on. U+0430 becomes D0 B0
  // and U+4E00 becomes E4 B8 80. Both ends of the range are included, so the ideograph case has 41
  // values.
  auto letters = [](char32_t first, char32_t last, const std::string& suffix) {
    std::vector<std::string> out;
    for (char32_t c = first; c <= last; ++c) {
      std::string s;
      if (c < 0x800) {
        s = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
      } else {
        s = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
      }
      out.push_back(s + suffix);
    }
    return out;
  };
  struct Case {
    std::string name, kind;
    std::vector<std::string> values;
  } cases[] = {
      {"one letter", "domain", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      {"one Cyrillic letter", "domain", letters(U'а', U'я', "")},
      {"one Greek letter", "domain", letters(U'α', U'ω', "")},
      {"Cyrillic labels", "domain", letters(U'а', U'я', ".я")},
      {"one ideograph", "domain", letters(U'一', U'一' + 40, "")},
      {"short addresses", "ip", {"::", "::1", "::2", "::3", "1::", "2::"}},
      {"categories", "category", {"GOOGLE", "geosite:Ru", "a"}},
      {"programs", "process", {"a", "b", "firefox"}},
  };
  // The largest growth that still fits: the answer limit less 1 MiB, kept for the rest of the
  // status, divided by the request limit. A full-sized request whose values grow by less than this
  // stays within the answer.
  const double room = double(ipc::kAnswerLimit - (1 << 20)) / double(ipc::kRequestLimit);
  for (const auto& c : cases) {
    auto checked = routing::Check(c.kind, c.values, "direct");
    ASSERT_TRUE(checked.ok()) << c.name << ": " << checked.error();
    // Both sizes are of compact JSON, so quotes and commas count. A one-letter domain takes 4
    // bytes in the list, and 11 once it reads domain:a.
    double growth = double(base::Compact(Json(checked->values)).size()) /
                    double(base::Compact(Json(c.values)).size());
    EXPECT_LT(growth, room) << c.name << ": " << Json(checked->values).dump();
  }
}

}  // namespace
}  // namespace ombrix::daemon
