#include "ipc/problem.h"

#include <array>
#include <utility>

namespace ombrix::ipc {
namespace {

struct Entry {
  std::string_view code;
  int status;
  std::string_view message;
};

constexpr std::array kTable = {
    Entry{code::SignedOut, 401, "Войдите в аккаунт Ombrix"},
    Entry{code::Blocked, 409, "Доступ к Connect заблокирован. Напишите в поддержку"},
    Entry{code::TrafficLimit, 409, "Трафик за месяц закончился"},
    Entry{code::NoAccess, 409, "Нет подписки на Connect. Оформите её в личном кабинете"},
    Entry{code::DeviceLimit, 409,
          "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете"},
    Entry{code::NoServers, 409, "Для этого устройства пока нет серверов. Попробуйте позже"},
    Entry{code::Network, 500, "Не удалось настроить сеть: "},
    Entry{code::Offline, 502, "Нет связи с Ombrix. Проверьте интернет"},
    Entry{code::Error, 500, ""},
    Entry{code::InvalidJSON, 400, ""},
    Entry{code::InvalidRule, 400, ""},
    Entry{code::NoLogin, 400, "Вход не начат: сначала connect login"},
    Entry{code::BadRedirect, 400, ""},
    Entry{code::NoUpdate, 400, "Установлена последняя версия"},
    Entry{code::NoUpdates, 400, "Эта сборка не обновляется из каталога"},
    Entry{code::UpdateManual, 400, "Это обновление ставится вручную: "},
    Entry{code::Forbidden, 403, "Нет доступа к службе Ombrix Connect"},
};

const Entry* Find(std::string_view c) {
  for (const Entry& e : kTable) {
    if (e.code == c) return &e;
  }
  return nullptr;
}

}  // namespace

std::string_view FixedMessage(std::string_view c) {
  const Entry* e = Find(c);
  return e ? e->message : std::string_view();
}

int HTTPStatus(std::string_view c) {
  const Entry* e = Find(c);
  return e ? e->status : 409;
}

Problem Fixed(std::string_view c) { return Problem{std::string(c), std::string(FixedMessage(c))}; }

base::Error AsError(Problem p) {
  std::string text = p.Message;
  return base::Error::WithPayload(std::move(text), std::move(p));
}

base::Json ToJson(const Problem& p) { return base::Json{{"code", p.Code}, {"message", p.Message}}; }

base::Result<Problem> ProblemFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error::New("json: cannot unmarshal into value of type Problem");
  Problem p;
  OMBRIX_ASSIGN_OR_RETURN(auto c, base::GetString(j, "code"));
  OMBRIX_ASSIGN_OR_RETURN(auto m, base::GetString(j, "message"));
  p.Code = c.value_or("");
  p.Message = m.value_or("");
  return p;
}

}  // namespace ombrix::ipc
