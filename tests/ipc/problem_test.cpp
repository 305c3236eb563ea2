/*
 * Checks how problem codes turn into HTTP statuses, fixed messages, JSON and base::Error values.
 * The first test is a table of codes and statuses; the second follows one problem through
 * wrapping, lookup by type and a JSON round trip.
 */
#include "ipc/problem.h"

#include <gtest/gtest.h>

#include "base/json_full.h"

namespace ombrix::ipc {
namespace {

TEST(Problem, StatusTable) {
  // The last row is a made-up code: one that has no status of its own is answered 409, not 500.
  struct Case {
    std::string code;
    int status;
  } cases[] = {
      {"error", 500},         {"network", 500},      {"offline", 502},       {"signed_out", 401},
      {"no_login", 400},      {"no_update", 400},    {"no_updates", 400},    {"bad_redirect", 400},
      {"invalid_json", 400},  {"invalid_rule", 400}, {"update_manual", 400}, {"blocked", 409},
      {"traffic_limit", 409}, {"no_access", 409},    {"device_limit", 409},  {"no_servers", 409},
      {"forbidden", 403},     {"not_found", 409},    {"anything_else", 409},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpStatus(c.code), c.status) << c.code;
}

TEST(Problem, FixedMessagesAndErrorForm) {
  EXPECT_EQ(Fixed("signed_out").message, "Войдите в аккаунт Ombrix");
  EXPECT_EQ(Fixed("no_login").message, "Вход не начат: сначала connect login");
  EXPECT_EQ(Fixed("no_updates").message, "Эта сборка не обновляется из каталога");
  EXPECT_EQ(Fixed("error").message, "");

  // The wrap puts a context around the problem, so As<Problem> has to look through the outer error
  // to reach the code inside.
  base::Error err = base::Error::Wrap("connect", AsError(Fixed("no_servers")));
  const Problem* p = err.As<Problem>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, "no_servers");
  EXPECT_EQ(AsError(Fixed("no_servers")).text(),
            "Для этого устройства пока нет серверов. Попробуйте позже");
  EXPECT_EQ(
      base::Compact(ToJson(*p)),
      R"({"code":"no_servers","message":"Для этого устройства пока нет серверов. Попробуйте позже"})");
  EXPECT_EQ(*ProblemFromJson(ToJson(*p)), *p);
}

}  // namespace
}  // namespace ombrix::ipc
