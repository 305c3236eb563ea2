/*
 * Turns a status record into the texts and flags the tray shows, plus a key for spotting changes.
 * Describe picks the view, and Key joins that view with the selection and server list, which the
 * view itself does not carry. Nothing here keeps state, so equal input gives equal output.
 */
#include "tray/view.h"

#include <fmt/format.h>

#include "ipc/client.h"

namespace ombrix::tray {

View Describe(const ipc::Status* s, const base::Error& offline) {
  // A failed poll wins over any status still held. The three early returns leave on, can_toggle
  // and servers false.
  if (!offline.ok()) {
    return {"Служба не запущена", "Ombrix Connect: служба не запущена", "Подключить"};
  }
  if (s == nullptr) return {"Связываемся со службой…", "Ombrix Connect", "Подключить"};
  if (!s->signed_in) return {"Вход не выполнен", "Ombrix Connect: войдите в аккаунт", "Подключить"};
  View v;
  v.can_toggle = true;
  v.servers = !s->servers.empty();
  if (s->state == "connected") {
    v.status = "Подключено";
    if (!s->active.empty()) v.status += " · " + ipc::Display(s->active);
    v.toggle = "Отключить";
    v.on = true;
  } else if (s->state == "connecting") {
    v.status = "Подключение…";
    v.toggle = "Отключить";
  } else {
    v.status = "Отключено";
    v.toggle = "Подключить";
  }
  v.tooltip = "Ombrix Connect: " + v.status;
  // A disconnected state with error "X" gives the tooltip "Ombrix Connect: Отключено", then "X" on
  // a second line.
  if (!v.on && !s->error.empty()) v.tooltip += "\n" + s->error;
  return v;
}

std::string Key(const View& v, const ipc::Status* s) {
  // The separators keep neighbouring fields apart, so "ab", "c" and "a", "bc" give different keys.
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", v.status, v.tooltip, v.toggle,
                                v.on, v.can_toggle, v.servers);
  if (s != nullptr) {
    key += "\x1e" + s->selected;
    for (const auto& srv : s->servers) {
      // alive has three states here: -1 for no value, 0 for false, 1 for true.
      key += fmt::format("\x1e{}\x1f{}\x1f{}\x1f{}", srv.name,
                         srv.alive.has_value() ? (*srv.alive ? 1 : 0) : -1, srv.delay, srv.error);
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
