// What the read commands print: the status summary, the server list, the routing rules and
// the one-line form of a status that `watch` prints per change. Pure functions of the records.
#pragma once

#include <string>

#include "base/time.h"
#include "ipc/records.h"

namespace ombrix::connect {

// "Подключено", "Подключение…" or "Отключено".
std::string StateText(const std::string& state);
// A server's name as people read it: "Франкфурт (DE)"; the raw name when nothing else is left.
std::string ServerLabel(const std::string& name);
// "через прокси", "напрямую", "блокировать" (the action word itself when unknown).
std::string ActionText(const std::string& action);

std::string StatusView(const ipc::Status& s);
std::string ServersView(const ipc::Status& s);
std::string RulesView(const ipc::Routing& r);
// One line without the newline: "14:05:09  #12  Подключено · Франкфурт (DE) · ↑ 1,5 МБ ↓ 3 Б".
std::string WatchLine(const ipc::Status& s, const base::Time& now);

}  // namespace ombrix::connect
