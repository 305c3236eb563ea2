/*
 * Computes edited routing records and picks a server name in memory, without contacting the
 * service. The rule functions take the record by value and return the changed one, so a failure
 * leaves the caller's own record as it was.
 */
#include "edits.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strings.h"
#include "ipc/client.h"

namespace ombrix::connect {
namespace {

base::Error NoRule(size_t n, size_t count) {
  if (count == 0) return base::Errorf("Нет правила № {}: правил пока нет", n);
  return base::Errorf("Нет правила № {}: правила пронумерованы от 1 до {}", n, count);
}

}  // namespace

std::optional<size_t> ParsePosition(std::string_view text) {
  size_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Comparing `ptr` with `end` refuses trailing characters such as "3x", and `ec` catches overflow
  // and text without leading digits, such as "-1".
  if (text.empty() || ec != std::errc() || ptr != end || v == 0) return std::nullopt;
  return v;
}

ipc::Routing AddRule(ipc::Routing r, std::string kind, std::string_view values,
                     std::string action) {
  ipc::Rule rule{std::move(kind), {}, std::move(action)};
  while (true) {
    size_t comma = values.find(',');
    std::string_view item = base::Trim(values.substr(0, comma), " \t");
    // Empty items vanish: "a, b,,c" gives a, b and c, and "," gives a rule with no values.
    if (!item.empty()) rule.values.emplace_back(item);
    if (comma == std::string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
  r.rules.push_back(std::move(rule));
  return r;
}

base::Result<ipc::Routing> RemoveRule(ipc::Routing r, size_t n) {
  if (n == 0 || n > r.rules.size()) return NoRule(n, r.rules.size());
  r.rules.erase(r.rules.begin() + static_cast<ptrdiff_t>(n - 1));
  return r;
}

base::Result<ipc::Routing> MoveRule(ipc::Routing r, size_t from, size_t to) {
  for (size_t n : {from, to}) {
    if (n == 0 || n > r.rules.size()) return NoRule(n, r.rules.size());
  }
  ipc::Rule moved = std::move(r.rules[from - 1]);
  r.rules.erase(r.rules.begin() + static_cast<ptrdiff_t>(from - 1));
  // `to` is the position in the finished list. Moving 1 to 3 in A B C D first leaves B C D, then
  // inserts at index 2, giving B C A D.
  r.rules.insert(r.rules.begin() + static_cast<ptrdiff_t>(to - 1), std::move(moved));
  return r;
}

base::Result<std::string> MatchServer(const std::vector<ipc::Server>& servers,
                                      const std::string& typed) {
  for (const ipc::Server& s : servers) {
    if (s.name == typed) return s.name;
  }
  // A separate pass, so an exact name late in the list wins over an earlier match without the
  // flag.
  for (const ipc::Server& s : servers) {
    if (!typed.empty() && ipc::Display(s.name) == typed) return s.name;
  }
  return base::Errorf("Нет сервера «{}». Список серверов: connect servers", typed);
}

}  // namespace ombrix::connect
