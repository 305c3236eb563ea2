/*
 * Maps problem codes to an HTTP status and a user message through one constant table, and carries
 * a Problem between its three forms: struct, Error payload and JSON. The lookups share Find, and
 * each supplies its own fallback for a code the table does not hold.
 */
#include "ipc/problem.h"

#include <array>
#include <utility>

#include "base/json_full.h"

namespace ombrix::ipc {
namespace {

struct Entry {
  std::string_view code;
  int status;
  std::string_view message;
};

// The messages are views of string literals, so a view handed out by FixedMessage stays valid for
// the life of the program.
constexpr std::array kTable = {
    Entry{code::kSignedOut, 401, "Войдите в аккаунт Ombrix"},
    Entry{code::kBlocked, 409, "Доступ к Connect заблокирован. Напишите в поддержку"},
    Entry{code::kTrafficLimit, 409, "Трафик за месяц закончился"},
    Entry{code::kNoAccess, 409, "Нет подписки на Connect. Оформите её в личном кабинете"},
    Entry{code::kDeviceLimit, 409,
          "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете"},
    Entry{code::kNoServers, 409, "Для этого устройства пока нет серверов. Попробуйте позже"},
    Entry{code::kNetwork, 500, "Не удалось настроить сеть: "},
    Entry{code::kOffline, 502, "Нет связи с Ombrix. Проверьте интернет"},
    Entry{code::kError, 500, ""},
    Entry{code::kInvalidJson, 400, ""},
    Entry{code::kInvalidRule, 400, ""},
    Entry{code::kNoLogin, 400, "Вход не начат: сначала connect login"},
    Entry{code::kBadRedirect, 400, ""},
    Entry{code::kUpToDate, 400, "Установлена последняя версия"},
    Entry{code::kNotUpdatable, 400, "Эта сборка не обновляется из каталога"},
    Entry{code::kUpdateManual, 400, "Это обновление ставится вручную: "},
    Entry{code::kForbidden, 403, "Нет доступа к службе Ombrix Connect"},
};

const Entry* Find(std::string_view c) {
  for (const Entry& e : kTable) {
    if (e.code == c) return &e;
  }
  return nullptr;
}

}  // namespace

// An unlisted code gives an empty view, just as a listed code with no text does, so callers cannot
// tell the two apart.
std::string_view FixedMessage(std::string_view c) {
  const Entry* e = Find(c);
  return e ? e->message : std::string_view();
}

// For example, "offline" gives 502, while a code missing from the table gives 409.
int HttpStatus(std::string_view c) {
  const Entry* e = Find(c);
  return e ? e->status : 409;
}

Problem Fixed(std::string_view c) { return Problem{std::string(c), std::string(FixedMessage(c))}; }

base::Error AsError(Problem p) {
  // The text is copied out before `p` is moved into the payload, so both the Error and its payload
  // keep the message.
  std::string text = p.message;
  return base::Error::WithPayload(std::move(text), std::move(p));
}

base::Json ToJson(const Problem& p) { return base::Json{{"code", p.code}, {"message", p.message}}; }

base::Result<Problem> ProblemFromJson(const base::Json& j) {
  // Null is refused here too, unlike in the record readers of records.cpp, which let it through.
  // Inside an object, a code or message without a value becomes an empty string.
  if (!j.is_object()) return base::Error::New("json: cannot unmarshal into value of type Problem");
  Problem p;
  OMBRIX_ASSIGN_OR_RETURN(auto c, base::GetString(j, "code"));
  OMBRIX_ASSIGN_OR_RETURN(auto m, base::GetString(j, "message"));
  p.code = c.value_or("");
  p.message = m.value_or("");
  return p;
}

}  // namespace ombrix::ipc
