/*
 * Turns the status and routing records into the Russian text the terminal shows, without printing
 * or keeping anything itself. StatusView gathers label and value pairs and hands them to Rows,
 * which lines the values up; ServersView makes its own columns, and RulesView and WatchLine join
 * their pieces directly. The small helpers decide how an empty or absent value reads. Lengths are
 * measured with Width rather than size(), because a Russian letter takes two bytes in UTF-8.
 */
#include "views.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "ipc/client.h"
#include "text.h"

namespace ombrix::connect {
namespace {

constexpr const char* kNone = "—";

// Returns a pointer into s.servers, so it holds only while that status lives and its list is
// unchanged. The first match wins, and null means the name is not listed.
const ipc::Server* Find(const ipc::Status& s, const std::string& name) {
  for (const ipc::Server& server : s.servers) {
    if (server.name == name) return &server;
  }
  return nullptr;
}

// An absent `alive` means no measurement yet, which differs from a failed one; `delay` is read
// only when the server answered.
std::string Ping(const ipc::Server& server) {
  if (!server.alive.has_value()) return "не измерен";
  if (!*server.alive) {
    return server.error.empty() ? "нет ответа" : "нет ответа: " + server.error;
  }
  return fmt::format("{} мс", server.delay);
}

// Builds a comma-joined list whose date parts drop out when their time is zero. An active plan
// "Pro" with no dates, 1536 bytes used and a limit of 0 gives "Pro, трафик 1,5 КБ, без лимита".
std::string Subscription(const ipc::Access& a) {
  std::vector<std::string> parts;
  if (a.active) {
    parts.push_back(a.plan.empty() ? "активна" : a.plan);
  } else {
    parts.push_back(a.reason.empty() ? "нет доступа" : "нет доступа (" + a.reason + ")");
  }
  if (!a.expires_at.IsZero()) parts.push_back("до " + Date(a.expires_at));
  std::string traffic = "трафик " + Bytes(a.traffic_used) +
                        (a.traffic_limit > 0 ? " из " + Bytes(a.traffic_limit) : ", без лимита");
  if (!a.resets_at.IsZero()) traffic += ", сброс " + Date(a.resets_at);
  parts.push_back(traffic);
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Reads s.access without a check, so the caller must have tested it, as StatusView does. The
// over-limit note needs a device record that says so; an absent record adds nothing.
std::string Devices(const ipc::Status& s) {
  const ipc::Access& a = *s.access;
  std::string text = a.device_limit > 0 ? fmt::format("{} из {}", a.devices, a.device_limit)
                                        : fmt::format("{} (лимит не указан)", a.devices);
  if (s.device && !s.device->within_limit) text += "; это устройство сверх лимита";
  return text;
}

std::string SignIn(const ipc::Status& s) {
  if (s.signed_in) return s.email.empty() ? "выполнен" : s.email;
  if (!s.login.empty()) return "ожидает входа в браузере";
  return "не выполнен (connect login)";
}

// The first pass finds the longest label plus its colon, the second pads one further, so a blank
// always separates label and value. With "Выбор сервера" (13 characters) width is 14 and each
// value starts after 15 characters.
std::string Rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [label, value] : rows) width = std::max(width, Width(label) + 1);
  std::string out;
  for (const auto& [label, value] : rows) out += Pad(label + ":", width + 1) + value + "\n";
  return out;
}

std::string KindText(const std::string& kind) {
  if (kind == "domain") return "домены";
  if (kind == "ip") return "адреса";
  if (kind == "process") return "программы";
  if (kind == "category") return "категории";
  return kind;
}

}  // namespace

// An unknown state reads as disconnected, whereas KindText and ActionText pass unknown words
// through.
std::string StateText(const std::string& state) {
  if (state == "connected") return "Подключено";
  if (state == "connecting") return "Подключение…";
  return "Отключено";
}

std::string ServerLabel(const std::string& name) {
  std::string display = ipc::Display(name);
  std::string country = ipc::Country(name);
  if (display.empty()) return country.empty() ? name : country;
  return country.empty() ? display : display + " (" + country + ")";
}

std::string ActionText(const std::string& action) {
  if (action == "proxy") return "через прокси";
  if (action == "direct") return "напрямую";
  if (action == "block") return "блокировать";
  return action;
}

std::string StatusView(const ipc::Status& s) {
  const bool connected = s.state == "connected";
  // Looked up only while connected, so the ping row shows a dash in other states, and also when
  // s.active is not in the list.
  const ipc::Server* active = connected ? Find(s, s.active) : nullptr;
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Состояние", StateText(s.state)},
      {"Локация", connected && !s.active.empty() ? ServerLabel(s.active) : kNone},
      {"Выбор сервера",
       s.selected.empty() ? "автоматически (самый быстрый)" : ServerLabel(s.selected)},
      {"Трафик", connected ? "↑ " + Bytes(s.up) + "  ↓ " + Bytes(s.down) : kNone},
      {"Пинг", active ? Ping(*active) : kNone},
      {"Подписка", s.access ? Subscription(*s.access) : kNone},
      {"Устройства", s.access ? Devices(s) : kNone},
      {"Вход", SignIn(s)},
  };
  if (!s.error.empty() || !s.error_code.empty()) {
    rows.emplace_back("Ошибка",
                      s.error_code.empty() ? s.error : s.error + " (" + s.error_code + ")");
  }
  if (s.update && !s.update->version.empty()) {
    rows.emplace_back("Обновление", "доступна версия " + s.update->version +
                                        (s.update->mandatory ? " (обязательное)" : ""));
  }
  rows.emplace_back("Служба", s.daemon_version.empty() ? kNone : s.daemon_version);
  return Rows(rows);
}

std::string ServersView(const ipc::Status& s) {
  if (s.servers.empty()) {
    return s.signed_in ? "Серверов пока нет.\n" : "Серверов пока нет: войдите (connect login).\n";
  }
  const bool connected = s.state == "connected";
  size_t width = 0;
  for (const ipc::Server& server : s.servers)
    width = std::max(width, Width(ServerLabel(server.name)));
  std::string out;
  for (const ipc::Server& server : s.servers) {
    // One server can be both in use and chosen; it then gets one star and both tags. An empty
    // s.selected means automatic choice, so it marks no server.
    bool in_use = connected && server.name == s.active;
    bool chosen = !s.selected.empty() && server.name == s.selected;
    std::string line = std::string(in_use || chosen ? "* " : "  ") +
                       Pad(ServerLabel(server.name), width + 2) + Ping(server);
    if (in_use) line += "  [используется]";
    if (chosen) line += "  [выбран]";
    out += line + "\n";
  }
  if (s.selected.empty()) out += "Выбор: автоматически (самый быстрый)\n";
  return out;
}

std::string RulesView(const ipc::Routing& r) {
  std::string out;
  if (r.rules.empty()) out += "Правил нет.\n";
  for (size_t i = 0; i < r.rules.size(); ++i) {
    const ipc::Rule& rule = r.rules[i];
    out += fmt::format("{}. {}: {} → {}\n", i + 1, KindText(rule.kind),
                       fmt::join(rule.values, ", "), ActionText(rule.action));
  }
  out +=
      std::string("Российские сайты и сети напрямую: ") + (r.ru ? "включено" : "выключено") + "\n";
  out += "Остальной трафик: " + ActionText(r.Otherwise()) + "\n";
  return out;
}

std::string WatchLine(const ipc::Status& s, const base::Time& now) {
  std::string line = fmt::format("{}  #{}  {}", Clock(now), s.version, StateText(s.state));
  if (s.state == "connected") {
    if (!s.active.empty()) line += " · " + ServerLabel(s.active);
    line += " · ↑ " + Bytes(s.up) + " ↓ " + Bytes(s.down);
  }
  if (!s.signed_in) line += s.login.empty() ? " · вход не выполнен" : " · ожидает входа";
  // The code is added only beside an error text, while StatusView shows its error row for either
  // one.
  if (!s.error.empty()) {
    line += " · ошибка: " + s.error + (s.error_code.empty() ? "" : " (" + s.error_code + ")");
  }
  return line;
}

}  // namespace ombrix::connect
