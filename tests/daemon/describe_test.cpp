/*
 * Checks how Describe turns an error into a short code and a message. One table pins the
 * classification, with bare, wrapped and payload-carrying failures side by side, and a second pins
 * how oversized messages are cut. Both loops pass each failure to Describe and check the pair it
 * returns, so a new case is a new row.
 */
#include <gtest/gtest.h>

#include "api/client.h"
#include "base/context.h"
#include "base/json_full.h"
#include "daemon/failures.h"
#include "http/client.h"
#include "ipc/problem.h"

namespace ombrix::daemon {
namespace {

TEST(Describe, ClassifiesFailuresFirstMatchWins) {
  using base::Error;
  // Wrapped rows prove that the cause is found beneath added context such as "connect". An
  // unlisted reason or API code falls back: "expired" gives no_access, and a 404 gives "error"
  // with its own text.
  struct Case {
    Error failure;
    std::string code, message;
  } cases[] = {
      {ipc::AsError(ipc::Problem{"device_limit", "own words"}), "device_limit", "own words"},
      {Error::Wrap("connect", ErrSignedOut), "signed_out", "Войдите в аккаунт Ombrix"},
      {AccessError("blocked"), "blocked", "Доступ к Connect заблокирован. Напишите в поддержку"},
      {Error::Wrap("refresh", AccessError("traffic_limit")), "traffic_limit",
       "Трафик за месяц закончился"},
      {AccessError("expired"), "no_access",
       "Нет подписки на Connect. Оформите её в личном кабинете"},
      {Error::Wrap("create device",
                   Error::WithPayload("limit", api::Error{403, "device_limit", "limit"})),
       "device_limit",
       "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете"},
      {ErrDeviceOverLimit, "device_limit",
       "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете"},
      {ErrNoServers, "no_servers", "Для этого устройства пока нет серверов. Попробуйте позже"},
      {Error::Wrap("apply", NetError(Error::New("core: exit status 1"))), "network",
       "Не удалось настроить сеть: core: exit status 1"},
      {Error::Wrap("me", Error::WithPayload("https://api/v1/me: Connection refused",
                                            http::TransportFailure{})),
       "offline", "Нет связи с Ombrix. Проверьте интернет"},
      {Error::Wrap("me", base::ErrDeadlineExceeded), "offline",
       "Нет связи с Ombrix. Проверьте интернет"},
      {Error::WithPayload("not found", api::Error{404, "not_found", "not found"}), "error",
       "not found"},
      {Error::New("something odd"), "error", "something odd"},
  };
  for (const auto& c : cases) {
    auto [code, message] = Describe(c.failure);
    EXPECT_EQ(code, c.code) << c.failure;
    EXPECT_EQ(message, c.message) << c.failure;
  }
  EXPECT_EQ(AccessError("blocked").text(), "no access: blocked");
  EXPECT_EQ(ErrSignedOut.text(), "signed out");
}

TEST(Describe, LongMessagesAreCutWhereNoCharacterIsSplit) {
  // One repeat takes 9 bytes, four two-byte letters and a space, so the loop stops at 100008
  // bytes. The 49-byte network prefix moves the cut to another place in that pattern.
  std::string text;
  while (text.size() < 100000) text += "сеть ";
  struct Case {
    base::Error failure;
    std::string whole;  // the message before the cut
  } cases[] = {
      {base::Error::New(text), text},
      {NetError(base::Error::New(text)), "Не удалось настроить сеть: " + text},
      {ipc::AsError(ipc::Problem{"invalid_json", text}), text},
  };
  for (const auto& c : cases) {
    auto [code, message] = Describe(c.failure);
    EXPECT_LE(message.size(), kMaxMessage) << code;
    // The lower bound catches a cut that throws away more text than it must.
    EXPECT_GT(message.size(), kMaxMessage - 8) << code;
    ASSERT_TRUE(message.ends_with("…")) << code;
    // The ellipsis takes 3 bytes in UTF-8; what precedes it must be an untouched prefix.
    EXPECT_TRUE(c.whole.starts_with(message.substr(0, message.size() - 3))) << code;
    // By default dump() throws on invalid UTF-8, so a split letter would show up here.
    EXPECT_NO_THROW((void)nlohmann::json(message).dump()) << code;
  }
}

}  // namespace
}  // namespace ombrix::daemon
