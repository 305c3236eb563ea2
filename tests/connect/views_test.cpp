// What the commands print and the edits they make, as plain functions of the records.
#include "views.h"

#include <gtest/gtest.h>

#include "edits.h"
#include "text.h"

namespace ombrix::connect {
namespace {

// Dereferences the parse result unchecked, so it is meant for valid literals only.
base::Time At(const char* rfc3339) { return *base::Time::Parse(rfc3339); }

TEST(Text, BytesInHumanUnits) {
  // A value moves to the next unit when rounding would reach 1024: 1048575 bytes are 1023,999 КБ,
  // which would print as 1024,0, so 1,0 МБ is shown. 1.25 is an exact tie in binary and rounds to
  // the even digit, 1,2.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1,0 КБ"},
      {1536, "1,5 КБ"},
      {1048575, "1,0 МБ"},
      {5LL << 30, "5,0 ГБ"},
      {int64_t(1.25 * (1LL << 40)), "1,2 ТБ"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(Bytes(n), text) << n;
}

TEST(Text, DatesAndClockInTheTimesOwnOffset) {
  // All three show the same clock time under different offsets. Converting to UTC would turn the
  // second into 01:30 on 1 February, so the date must be taken in the time's own offset.
  EXPECT_EQ(Date(At("2027-01-31T23:30:00Z")), "31.01.2027");
  EXPECT_EQ(Date(At("2027-01-31T23:30:00-02:00")), "31.01.2027");
  EXPECT_EQ(Date(At("2027-01-31T23:30:00+03:00")), "31.01.2027");
  EXPECT_EQ(Clock(At("2027-01-31T23:30:05+03:00")), "23:30:05");
  // Width is counted in characters, not bytes: the word with its colon is 5 characters but 9 bytes
  // in UTF-8, so counting bytes would add no spaces at all.
  EXPECT_EQ(Pad("Вход:", 8), "Вход:   ");
}

// A record that fills nearly all fields; tests copy it and change what they need. The active and
// the selected server differ on purpose, so a view that mixes them up is caught, and the three
// servers cover alive, failed and not yet measured.
ipc::Status Connected() {
  ipc::Status s;
  s.version = 12;
  s.daemon_version = "v0.5.2";
  s.state = "connected";
  s.signed_in = true;
  s.email = "anna@example.com";
  s.servers = {{"\U0001F1E9\U0001F1EA Frankfurt", true, 41, ""},
               {"\U0001F1F3\U0001F1F1 Amsterdam", false, 0, "timeout"},
               {"Helsinki", std::nullopt, 0, ""}};
  s.active = s.servers[0].name;
  s.selected = s.servers[1].name;
  s.up = 1536;
  s.down = 3 << 20;
  ipc::Access a;
  a.active = true;
  a.plan = "Pro";
  a.expires_at = At("2027-01-31T12:00:00+03:00");
  a.traffic_used = 12LL << 30;
  a.traffic_limit = 100LL << 30;
  a.device_limit = 5;
  a.devices = 2;
  s.access = a;
  s.device = ipc::Device{"d1", "laptop", true};
  s.error = "Нет связи с Ombrix. Проверьте интернет";
  s.error_code = "offline";
  return s;
}

TEST(Views, StatusOfAConnectedAccount) {
  EXPECT_EQ(StatusView(Connected()),
            "Состояние:     Подключено\n"
            "Локация:       Frankfurt (DE)\n"
            "Выбор сервера: Amsterdam (NL)\n"
            "Трафик:        ↑ 1,5 КБ  ↓ 3,0 МБ\n"
            "Пинг:          41 мс\n"
            "Подписка:      Pro, до 31.01.2027, трафик 12,0 ГБ из 100,0 ГБ\n"
            "Устройства:    2 из 5\n"
            "Вход:          anna@example.com\n"
            "Ошибка:        Нет связи с Ombrix. Проверьте интернет (offline)\n"
            "Служба:        v0.5.2\n");
}

// Zero limits and an empty date mean "not set", not "used up": no date is printed, and the traffic
// is shown as unlimited. The location is a dash although `active` is still filled in, because the
// state is only "connecting".
TEST(Views, SubscriptionWithoutLimitsAndDeviceOutsideTheLimit) {
  ipc::Status s = Connected();
  s.state = "connecting";
  s.access->active = false;
  s.access->reason = "blocked";
  s.access->expires_at = {};
  s.access->traffic_limit = 0;
  s.access->device_limit = 0;
  s.device->within_limit = false;
  s.error.clear();
  s.error_code.clear();
  std::string view = StatusView(s);
  EXPECT_NE(view.find("Состояние:     Подключение…\n"), std::string::npos) << view;
  EXPECT_NE(view.find("Локация:       —\n"), std::string::npos) << view;
  EXPECT_NE(view.find("Подписка:      нет доступа (blocked), трафик 12,0 ГБ, без лимита\n"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find("Устройства:    2 (лимит не указан); это устройство сверх лимита\n"),
            std::string::npos)
      << view;
  EXPECT_EQ(view.find("Ошибка"), std::string::npos) << view;
}

// The star marks both the server in use and the chosen one; the words in brackets tell them apart.
TEST(Views, ServersMarkTheOneInUseAndTheChosenOne) {
  EXPECT_EQ(ServersView(Connected()),
            "* Frankfurt (DE)  41 мс  [используется]\n"
            "* Amsterdam (NL)  нет ответа: timeout  [выбран]\n"
            "  Helsinki        не измерен\n");
  ipc::Status automatic = Connected();
  automatic.selected.clear();
  // `active` keeps its name here, yet Frankfurt loses its mark, as no server counts as in use
  // while disconnected. With the selection empty, the closing line about the automatic choice
  // appears.
  automatic.state = "disconnected";
  EXPECT_EQ(ServersView(automatic),
            "  Frankfurt (DE)  41 мс\n"
            "  Amsterdam (NL)  нет ответа: timeout\n"
            "  Helsinki        не измерен\n"
            "Выбор: автоматически (самый быстрый)\n");
}

// The time comes from the argument, in its own offset, so the line does not depend on the
// machine's clock. Parts without a value are dropped: the second record has no server, traffic or
// error, only a pending sign-in.
TEST(Views, WatchLine) {
  EXPECT_EQ(WatchLine(Connected(), At("2026-12-22T05:10:11+03:00")),
            "05:10:11  #12  Подключено · Frankfurt (DE) · ↑ 1,5 КБ ↓ 3,0 МБ · ошибка: Нет связи "
            "с Ombrix. Проверьте интернет (offline)");
  ipc::Status out;
  out.version = 3;
  out.login = "https://id.example/auth";
  EXPECT_EQ(WatchLine(out, At("2026-12-22T00:00:00Z")), "00:00:00  #3  Отключено · ожидает входа");
}

TEST(Edits, RulesAddRemoveMove) {
  ipc::Routing r;
  // Values are split at commas and trimmed, and empty pieces are dropped, so this untidy list
  // gives exactly two.
  r = AddRule(r, "domain", " a.example , ,b.example,", "direct");
  r = AddRule(r, "ip", "10.0.0.0/8", "block");
  r = AddRule(r, "process", "firefox", "proxy");
  ASSERT_EQ(r.rules.size(), 3u);
  EXPECT_EQ(r.rules[0].values, (std::vector<std::string>{"a.example", "b.example"}));

  // A move takes the rule out and inserts it again, shifting those between: domain, ip, process
  // becomes process, domain, ip. A swap would leave ip second, which the check of rules[1] rules
  // out. Moving back from 1 to 3 restores the order.
  auto moved = MoveRule(r, 3, 1);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->rules[0].kind, "process");
  EXPECT_EQ(moved->rules[1].kind, "domain");
  moved = MoveRule(*moved, 1, 3);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->rules, r.rules);

  // `r` still has three rules here, since the edits return a changed copy and leave their argument
  // alone.
  auto removed = RemoveRule(r, 2);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->rules.size(), 2u);
  EXPECT_EQ(removed->rules[1].kind, "process");

  EXPECT_EQ(RemoveRule(ipc::Routing{}, 1).error().text(), "Нет правила № 1: правил пока нет");
  EXPECT_FALSE(MoveRule(r, 1, 4).ok());
  // Positions count from 1 and the whole text must be a number, so zero, a sign, trailing letters
  // and an empty text are refused.
  EXPECT_FALSE(ParsePosition("0"));
  EXPECT_FALSE(ParsePosition("-1"));
  EXPECT_FALSE(ParsePosition("1x"));
  EXPECT_FALSE(ParsePosition(""));
  EXPECT_EQ(ParsePosition("12"), 12u);
}

// A server is found by its name without the flag as well as by the full name, and the result is
// the stored name in both cases. An empty name matches nothing.
TEST(Edits, ServerByTheNamePeopleType) {
  const std::vector<ipc::Server> servers = Connected().servers;
  EXPECT_EQ(*MatchServer(servers, "Amsterdam"), "\U0001F1F3\U0001F1F1 Amsterdam");
  EXPECT_EQ(*MatchServer(servers, "\U0001F1E9\U0001F1EA Frankfurt"),
            "\U0001F1E9\U0001F1EA Frankfurt");
  EXPECT_EQ(*MatchServer(servers, "Helsinki"), "Helsinki");
  EXPECT_EQ(MatchServer(servers, "Paris").error().text(),
            "Нет сервера «Paris». Список серверов: connect servers");
  EXPECT_FALSE(MatchServer(servers, "").ok());
}

}  // namespace
}  // namespace ombrix::connect
