#include "views.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "ipc/client.h"
#include "text.h"

namespace ombrix::connect {
namespace {

constexpr const char* kNone = "—";

const ipc::Server* Find(const ipc::Status& s, const std::string& name) {
  for (const ipc::Server& server : s.Servers) {
    if (server.Name == name) return &server;
  }
  return nullptr;
}

std::string Ping(const ipc::Server& server) {
  if (!server.Alive.has_value()) return "не измерен";
  if (!*server.Alive) {
    return server.Error.empty() ? "нет ответа" : "нет ответа: " + server.Error;
  }
  return fmt::format("{} мс", server.Delay);
}

std::string Subscription(const ipc::Access& a) {
  std::vector<std::string> parts;
  if (a.Active) {
    parts.push_back(a.Plan.empty() ? "активна" : a.Plan);
  } else {
    parts.push_back(a.Reason.empty() ? "нет доступа" : "нет доступа (" + a.Reason + ")");
  }
  if (!a.ExpiresAt.IsZero()) parts.push_back("до " + Date(a.ExpiresAt));
  std::string traffic = "трафик " + Bytes(a.TrafficUsed) +
                        (a.TrafficLimit > 0 ? " из " + Bytes(a.TrafficLimit) : ", без лимита");
  if (!a.ResetsAt.IsZero()) traffic += ", сброс " + Date(a.ResetsAt);
  parts.push_back(traffic);
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string Devices(const ipc::Status& s) {
  const ipc::Access& a = *s.Access;
  std::string text = a.DeviceLimit > 0 ? fmt::format("{} из {}", a.Devices, a.DeviceLimit)
                                       : fmt::format("{} (лимит не указан)", a.Devices);
  if (s.Device && !s.Device->WithinLimit) text += "; это устройство сверх лимита";
  return text;
}

std::string SignIn(const ipc::Status& s) {
  if (s.SignedIn) return s.Email.empty() ? "выполнен" : s.Email;
  if (!s.Login.empty()) return "ожидает входа в браузере";
  return "не выполнен (connect login)";
}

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
  const bool connected = s.State == "connected";
  const ipc::Server* active = connected ? Find(s, s.Active) : nullptr;
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Состояние", StateText(s.State)},
      {"Локация", connected && !s.Active.empty() ? ServerLabel(s.Active) : kNone},
      {"Выбор сервера",
       s.Selected.empty() ? "автоматически (самый быстрый)" : ServerLabel(s.Selected)},
      {"Трафик", connected ? "↑ " + Bytes(s.Up) + "  ↓ " + Bytes(s.Down) : kNone},
      {"Пинг", active ? Ping(*active) : kNone},
      {"Подписка", s.Access ? Subscription(*s.Access) : kNone},
      {"Устройства", s.Access ? Devices(s) : kNone},
      {"Вход", SignIn(s)},
  };
  if (!s.Error.empty() || !s.ErrorCode.empty()) {
    rows.emplace_back("Ошибка", s.ErrorCode.empty() ? s.Error : s.Error + " (" + s.ErrorCode + ")");
  }
  if (s.Update && !s.Update->Version.empty()) {
    rows.emplace_back("Обновление", "доступна версия " + s.Update->Version +
                                        (s.Update->Mandatory ? " (обязательное)" : ""));
  }
  rows.emplace_back("Служба", s.DaemonVersion.empty() ? kNone : s.DaemonVersion);
  return Rows(rows);
}

std::string ServersView(const ipc::Status& s) {
  if (s.Servers.empty()) {
    return s.SignedIn ? "Серверов пока нет.\n" : "Серверов пока нет: войдите (connect login).\n";
  }
  const bool connected = s.State == "connected";
  size_t width = 0;
  for (const ipc::Server& server : s.Servers)
    width = std::max(width, Width(ServerLabel(server.Name)));
  std::string out;
  for (const ipc::Server& server : s.Servers) {
    bool in_use = connected && server.Name == s.Active;
    bool chosen = !s.Selected.empty() && server.Name == s.Selected;
    std::string line = std::string(in_use || chosen ? "* " : "  ") +
                       Pad(ServerLabel(server.Name), width + 2) + Ping(server);
    if (in_use) line += "  [используется]";
    if (chosen) line += "  [выбран]";
    out += line + "\n";
  }
  if (s.Selected.empty()) out += "Выбор: автоматически (самый быстрый)\n";
  return out;
}

std::string RulesView(const ipc::Routing& r) {
  std::string out;
  if (r.Rules.empty()) out += "Правил нет.\n";
  for (size_t i = 0; i < r.Rules.size(); ++i) {
    const ipc::Rule& rule = r.Rules[i];
    out += fmt::format("{}. {}: {} → {}\n", i + 1, KindText(rule.Kind),
                       fmt::join(rule.Values, ", "), ActionText(rule.Action));
  }
  out +=
      std::string("Российские сайты и сети напрямую: ") + (r.RU ? "включено" : "выключено") + "\n";
  out += "Остальной трафик: " + ActionText(r.Otherwise()) + "\n";
  return out;
}

std::string WatchLine(const ipc::Status& s, const base::Time& now) {
  std::string line = fmt::format("{}  #{}  {}", Clock(now), s.Version, StateText(s.State));
  if (s.State == "connected") {
    if (!s.Active.empty()) line += " · " + ServerLabel(s.Active);
    line += " · ↑ " + Bytes(s.Up) + " ↓ " + Bytes(s.Down);
  }
  if (!s.SignedIn) line += s.Login.empty() ? " · вход не выполнен" : " · ожидает входа";
  if (!s.Error.empty()) {
    line += " · ошибка: " + s.Error + (s.ErrorCode.empty() ? "" : " (" + s.ErrorCode + ")");
  }
  return line;
}

}  // namespace ombrix::connect
