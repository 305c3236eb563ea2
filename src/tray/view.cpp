#include "tray/view.h"

#include <fmt/format.h>

#include "ipc/client.h"

namespace ombrix::tray {

View Describe(const ipc::Status* s, const base::Error& offline) {
  if (!offline.ok()) {
    return {"Служба не запущена", "Ombrix Connect: служба не запущена", "Подключить"};
  }
  if (s == nullptr) return {"Связываемся со службой…", "Ombrix Connect", "Подключить"};
  if (!s->SignedIn) return {"Вход не выполнен", "Ombrix Connect: войдите в аккаунт", "Подключить"};
  View v;
  v.can_toggle = true;
  v.servers = !s->Servers.empty();
  if (s->State == "connected") {
    v.status = "Подключено";
    if (!s->Active.empty()) v.status += " · " + ipc::Display(s->Active);
    v.toggle = "Отключить";
    v.on = true;
  } else if (s->State == "connecting") {
    v.status = "Подключение…";
    v.toggle = "Отключить";
  } else {
    v.status = "Отключено";
    v.toggle = "Подключить";
  }
  v.tooltip = "Ombrix Connect: " + v.status;
  if (!v.on && !s->Error.empty()) v.tooltip += "\n" + s->Error;
  return v;
}

std::string Key(const View& v, const ipc::Status* s) {
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", v.status, v.tooltip, v.toggle,
                                v.on, v.can_toggle, v.servers);
  if (s != nullptr) {
    key += "\x1e" + s->Selected;
    for (const auto& srv : s->Servers) {
      key += fmt::format("\x1e{}\x1f{}\x1f{}\x1f{}", srv.Name,
                         srv.Alive.has_value() ? (*srv.Alive ? 1 : 0) : -1, srv.Delay, srv.Error);
    }
  }
  return key;
}

std::string ServerTitle(const std::string& name) {
  std::string country = ipc::Country(name);
  std::string display = ipc::Display(name);
  return country.empty() ? display : country + "  " + display;
}

}  // namespace ombrix::tray
