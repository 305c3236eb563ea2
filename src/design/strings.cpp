// The built-in strings of the components, in English and Russian.
#include <array>
#include <string_view>
#include <utility>

#include "design/theme.h"

namespace ombrix::design {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Both tables need the same keys, since a lookup searches one of them alone. They also need the
// same length, because Str picks between them in one conditional expression.
constexpr std::array<Entry, 12> kEnglish{{
    {"close", "Close"},
    {"remove", "Remove %s"},
    {"loading", "Loading"},
    {"theme_light", "Light"},
    {"theme_dark", "Dark"},
    {"theme_auto", "Auto"},
    {"seed_velor", "Velor"},
    {"seed_citrus", "Citrus"},
    {"seed_ember", "Ember"},
    {"seed_orchid", "Orchid"},
    {"seed_pond", "Pond"},
    {"seed_graphite", "Graphite"},
}};

constexpr std::array<Entry, 12> kRussian{{
    {"close", "Закрыть"},
    {"remove", "Убрать: %s"},
    {"loading", "Загрузка"},
    {"theme_light", "Светлая"},
    {"theme_dark", "Тёмная"},
    {"theme_auto", "Авто"},
    {"seed_velor", "Синий"},
    {"seed_citrus", "Лимонный"},
    {"seed_ember", "Оранжевый"},
    {"seed_orchid", "Розовый"},
    {"seed_pond", "Бирюзовый"},
    {"seed_graphite", "Графит"},
}};

}  // namespace

// Returns a copy with any %s left in place for the caller to fill. An unknown key gives an empty
// string.
std::string Theme::Str(std::string_view key) const {
  // The match is exact: a value such as "ru-RU" gets English.
  const auto& table = lang == "ru" ? kRussian : kEnglish;
  for (const Entry& e : table) {
    if (e.first == key) return std::string(e.second);
  }
  return {};
}

}  // namespace ombrix::design
