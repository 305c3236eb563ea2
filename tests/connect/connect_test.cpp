// The `connect` program run against a signed-out service.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json_full.h"
#include "child.h"
#include "ipc/problem.h"
#include "ombrix/build_settings.h"
#include "service.h"

namespace ombrix::connect::testing {
namespace {

using namespace std::chrono_literals;

// Builds the label that SCOPED_TRACE adds to a failure inside the table loops: {"status", "-json"}
// becomes "connect status -json", and an empty list is plain "connect". Arguments with spaces are
// not quoted, so the label is for reading, not for pasting into a shell.
std::string Join(const std::vector<std::string>& args) {
  std::string out = "connect";
  for (const auto& a : args) out += " " + a;
  return out;
}

// GoogleTest makes a new fixture for each test, so rules, selection and version numbers start
// afresh and no test depends on the order of the others. Within one test the service keeps its
// state from one Run to the next.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start().ok()); }

  Outcome Run(const std::vector<std::string>& args) { return RunConnect(args, service_.socket()); }
  // Reads the record straight from the daemon object in this process, bypassing both the program
  // and the socket, so that an expectation never rests on the output being tested.
  ipc::Status Status() { return service_.daemon().Status(); }

  Service service_;
};

TEST_F(ConnectTest, StatusSummaryOfASignedOutService) {
  Outcome o = Run({"status"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Values that do not exist yet are shown as a dash rather than left out, so the line count stays
  // fixed. The version on the last line is the one Service::Start puts in the options.
  EXPECT_EQ(o.out,
            "Состояние:     Отключено\n"
            "Локация:       —\n"
            "Выбор сервера: автоматически (самый быстрый)\n"
            "Трафик:        —\n"
            "Пинг:          —\n"
            "Подписка:      —\n"
            "Устройства:    —\n"
            "Вход:          не выполнен (connect login)\n"
            "Служба:        v0.5.2\n");
}

TEST_F(ConnectTest, JsonOfTheReadCommandsIsTheServiceRecord) {
  Outcome status = Run({"status", "-json"});
  ASSERT_EQ(status.code, 0) << status.err;
  // The comparison is byte for byte, so field order and spacing count too. The daemon is read
  // after the command has ended, which works because a read command leaves the record as it was.
  EXPECT_EQ(status.out, base::Compact(ipc::ToJson(Status())) + "\n");

  Outcome rules = Run({"rules", "-json"});
  ASSERT_EQ(rules.code, 0) << rules.err;
  EXPECT_EQ(rules.out, R"({"default":"proxy","ru":false,"rules":[]})"
                       "\n");

  Outcome servers = Run({"servers", "-json"});
  ASSERT_EQ(servers.code, 0) << servers.err;
  EXPECT_EQ(servers.out, "[]\n");
}

// The steps form one chain: the expected rules of a step are the previous step's rules plus its
// own edit. Inserting or reordering a step therefore means updating the expectations after it.
TEST_F(ConnectTest, RuleEditsReachTheService) {
  using ipc::Rule;
  struct Step {
    std::vector<std::string> args;
    std::vector<Rule> rules;
    bool ru;
    std::string otherwise;
  };
  // The service keeps domains in their matcher form.
  const Rule sites{"domain", {"domain:example.com", "domain:example.org"}, "direct"};
  const Rule lan{"ip", {"10.0.0.0/8"}, "block"};
  // The lists show the numbering from 1: after the two adds the order is sites, lan; "move 2 1"
  // puts lan first; "remove 1" then takes lan out and leaves sites. The ru and default steps must
  // leave the rules alone.
  const std::vector<Step> steps = {
      {{"rules", "add", "domain", "example.com, example.org", "direct"}, {sites}, false, "proxy"},
      {{"rules", "add", "ip", "10.0.0.0/8", "block"}, {sites, lan}, false, "proxy"},
      {{"rules", "move", "2", "1"}, {lan, sites}, false, "proxy"},
      {{"rules", "ru", "on"}, {lan, sites}, true, "proxy"},
      {{"rules", "default", "block"}, {lan, sites}, true, "block"},
      {{"rules", "remove", "1"}, {sites}, true, "block"},
      {{"rules", "ru", "off"}, {sites}, false, "block"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(Join(step.args));
    Outcome o = Run(step.args);
    // Fatal on purpose, as the later steps build on this one and would only repeat its failure.
    ASSERT_EQ(o.code, 0) << o.err;
    ipc::Routing r = Status().routing;
    EXPECT_EQ(r.rules, step.rules);
    EXPECT_EQ(r.ru, step.ru);
    EXPECT_EQ(r.Otherwise(), step.otherwise);
    EXPECT_TRUE(o.out.starts_with("Правила сохранены.\n")) << o.out;
  }
  // Lists what the last step left: one rule, the ru switch off and "block" for the remaining
  // traffic.
  Outcome list = Run({"rules"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "1. домены: domain:example.com, domain:example.org → напрямую\n"
            "Российские сайты и сети напрямую: выключено\n"
            "Остальной трафик: блокировать\n");
}

TEST_F(ConnectTest, RejectedRuleEditsChangeNothing) {
  // One valid rule has to exist first: it gives the failed edits something to damage, and it is
  // why the messages below speak of rules from 1 to 1.
  ASSERT_EQ(Run({"rules", "add", "domain", "example.com", "direct"}).code, 0);
  const ipc::Routing before = Status().routing;

  // The service's own complaint, as another client gets it.
  ipc::Settings bad;
  // An update carries the whole routing, so the current one is copied and the bad rule appended.
  // It is the same rule as in the first case below, which lets the program's stderr be compared
  // with this complaint word for word.
  bad.routing = before;
  bad.routing->rules.push_back({"domain", {"bad domain!"}, "proxy"});
  base::Error complaint = service_.client().Update({}, bad);
  ASSERT_FALSE(complaint.ok());
  ASSERT_EQ(complaint.As<ipc::Problem>()->code, ipc::code::kInvalidRule);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of stderr for service failures, its start for usage errors
  };
  // Exit status 2 is for arguments the program cannot make sense of, 1 for well-formed requests
  // that are refused. So "remove 2" gives 1, being a valid number beyond a list of one, while
  // "remove 0" gives 2, because positions start at 1.
  const std::vector<Case> cases = {
      {{"rules", "add", "domain", "bad domain!", "proxy"}, 1, complaint.text() + "\n"},
      {{"rules", "add", "colour", "red", "proxy"}, 1, ""},
      {{"rules", "add", "domain", "example.net", "sideways"}, 1, ""},
      {{"rules", "remove", "2"}, 1, "Нет правила № 2: правила пронумерованы от 1 до 1\n"},
      {{"rules", "move", "1", "3"}, 1, "Нет правила № 3: правила пронумерованы от 1 до 1\n"},
      {{"rules", "remove", "first"}, 2, "Номер правила"},
      {{"rules", "remove", "0"}, 2, "Номер правила"},
      {{"rules", "ru", "maybe"}, 2, "Ожидается: connect rules ru"},
      {{"rules", "default", "elsewhere"}, 2, "Ожидается: connect rules default"},
      {{"rules", "add", "domain", "example.net"}, 2, "Ожидается: connect rules add"},
      {{"rules", "shuffle"}, 2, "Неизвестная команда правил"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.err.empty());
    // A case with status 1 and an empty text only requires that something was written to stderr;
    // the exact wording is left open.
    if (c.code == 1 && !c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
    if (c.code == 2) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    }
    // Checked after each case rather than once at the end, so the trace names the edit that
    // changed the routing.
    EXPECT_EQ(Status().routing, before);
  }
}

// With no server list the name cannot be checked, so the choice is stored as typed, with a note on
// stderr and exit status 0. The two arguments "Frankfurt" and "Main" are joined by a space into
// one name.
TEST_F(ConnectTest, SelectBeforeTheServerListArrives) {
  Outcome o = Run({"select", "Frankfurt", "Main"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Выбран сервер: Frankfurt Main\n");
  EXPECT_NE(o.err.find("Список серверов ещё не получен"), std::string::npos) << o.err;
  EXPECT_EQ(Status().selected, "Frankfurt Main");

  // "auto" is not stored as a name: it clears the selection, and the empty string stands for the
  // automatic choice.
  o = Run({"select", "auto"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Выбор сервера: автоматически (самый быстрый)\n");
  EXPECT_EQ(Status().selected, "");
}

TEST_F(ConnectTest, CommandsOfASignedOutService) {
  // Taken from the ipc message table, so the test follows that wording if it changes.
  const std::string signed_out = std::string(ipc::FixedMessage(ipc::code::kSignedOut)) + "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Cancelling without a pending sign-in, logging out while signed out and going down while
  // disconnected all succeed, so these commands can be repeated freely. "update check" fails
  // because Service::Start points the update feed at a closed port of this machine.
  const std::vector<Case> cases = {
      {{"up"}, 1, "", signed_out},
      {{"down"}, 0, "Отключено\n", ""},
      {{"login", "paste", "http://127.0.0.1:9/callback?code=x&state=y"},
       1,
       "",
       "Вход не начат: сначала connect login\n"},
      {{"login", "cancel"}, 0, "Вход отменён\n", ""},
      {{"logout"}, 0, "Выход выполнен\n", ""},
      {{"logout", "-forget"}, 0, "Выход выполнен\n", ""},
      {{"update", "check"}, 1, "", "Нет связи с Ombrix. Проверьте интернет\n"},
      {{"update", "install"},
       1,
       "",
       std::string("Это обновление ставится вручную: ") + settings::kPageURL + "\n"},
      {{"servers"}, 0, "Серверов пока нет: войдите (connect login).\n", ""},
      {{"version"},
       0,
       "connect " + std::string(settings::kVersion) + "\nombrixd v0.5.2 (ядро " +
           Status().core_version + ")\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(Status().state, "disconnected");
  EXPECT_FALSE(Status().signed_in);
}

// A sign-in that is cancelled ends without success and with exit status 1.
TEST_F(ConnectTest, LoginThatDoesNotSucceed) {
  // This child keeps running beside the test, waiting for the sign-in, which is what allows a
  // second process to cancel it below.
  Child login({"login"}, service_.socket());
  auto first = login.ReadLine(20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "Откройте адрес в браузере и войдите:");
  auto url = login.ReadLine(5s);
  ASSERT_TRUE(url.has_value());
  // Has to be compared before the cancel, since the address leaves the status together with the
  // pending sign-in.
  EXPECT_EQ(*url, Status().login);
  ASSERT_EQ(Run({"login", "cancel"}).code, 0);
  Outcome o = login.Finish(20s);
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_EQ(o.out.find("Вход выполнен"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "Вход не выполнен: вход отменён, истёк или отклонён\n");
  EXPECT_FALSE(Status().signed_in);
  EXPECT_EQ(Status().login, "");
}

TEST_F(ConnectTest, WatchPrintsALinePerChange) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"watch"};
    if (json) args.push_back("-json");
    Child watch(args, service_.socket());
    // The first line must be read before the setting changes. Otherwise the program might start
    // after the change, print it as its first line and leave nothing for the second read.
    auto first = watch.ReadLine(20s);
    ASSERT_TRUE(first.has_value());
    uint64_t before = Status().version;

    ipc::Settings change;
    // Derived from the current value because both rounds share one service: a fixed value would
    // change nothing the second time, and no line would follow.
    change.auto_connect = !Status().auto_connect;
    ASSERT_TRUE(service_.client().Update({}, change).ok());
    auto second = watch.ReadLine(20s);
    ASSERT_TRUE(second.has_value());
    if (json) {
      auto a = ipc::StatusFromJson(*base::ParseJson(*first));
      auto b = ipc::StatusFromJson(*base::ParseJson(*second));
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a->version, before);
      // Only a greater version is required, not the next number, so the test does not depend on
      // how many steps one update takes.
      EXPECT_GT(b->version, before);
      EXPECT_EQ(b->auto_connect, *change.auto_connect);
    } else {
      EXPECT_NE(first->find(fmt::format("#{}  Отключено", before)), std::string::npos) << *first;
      EXPECT_NE(second->find(fmt::format("#{}  Отключено", Status().version)), std::string::npos)
          << *second;
    }
    // Watching goes on for as long as the service runs, so a signal has to end it; death by
    // SIGTERM, 15, is reported as 143. The empty rest of the output shows that the change printed
    // just one line.
    watch.Signal(SIGTERM);
    Outcome o = watch.Finish(20s);
    EXPECT_EQ(o.code, 128 + SIGTERM);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(ConnectTest, WatchEndsWhenTheServiceStops) {
  Child watch({"watch"}, service_.socket());
  // Waiting for a line proves that the program had reached the service. Without it the same error
  // could come from a first connection that failed.
  ASSERT_TRUE(watch.ReadLine(20s).has_value());
  service_.Stop();
  // A long-poll cut off mid-wait is a service that went away.
  Outcome o = watch.Finish(40s);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_TRUE(o.err.starts_with("служба Ombrix Connect не запущена")) << o.err;
}

// Bad usage gives status 2, the usage text on stderr and nothing on stdout; an empty command line
// and "help" are treated the same way. The "-json" flag belongs to the plain listing of rules, so
// it is refused in front of an edit.
TEST_F(ConnectTest, UsageErrors) {
  const ipc::Status before = Status();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"help"},
      {"bogus"},
      {"status", "extra"},
      {"status", "-x"},
      {"servers", "-json=maybe"},
      {"logout", "now"},
      {"up", "fast"},
      {"select"},
      {"update"},
      {"update", "later"},
      {"login", "again"},
      {"login", "paste"},
      {"rules", "-json", "ru", "on"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Join(args));
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Использование: connect КОМАНДА"), std::string::npos) << o.err;
  }
  // An unchanged version shows that none of these command lines altered the service, "rules -json
  // ru on" included.
  EXPECT_EQ(Status().version, before.version);
}

// Uses no fixture, since a service must not be there. The socket path lies in a fresh folder where
// nothing created it, so connecting fails with "No such file or directory" rather than a refused
// connection.
TEST(ConnectNotRunning, EveryCommandSaysTheServiceIsNotRunning) {
  ombrix::testing::TempDir tmp("ombrix-connect-absent");
  const std::string socket = (tmp / "absent.sock").string();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"status", "-json"},
                                             {"up"},
                                             {"watch"},
                                             {"rules", "ru", "on"},
                                             {"select", "auto"},
                                             {"login"}}) {
    SCOPED_TRACE(Join(args));
    Outcome o = RunConnect(args, socket);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "служба Ombrix Connect не запущена (dial unix " + socket +
                         ": No such file or directory)\n");
  }
}

}  // namespace
}  // namespace ombrix::connect::testing
