/*
 * Draws the gallery's pages, which show design components in fixed states, and renders a page to
 * an image. A page function asks GalleryState for the state objects it needs, sets their preview
 * flags, wraps components in cells and lays these out in titled sections. Those requests come in
 * the same order and number on every frame. Starting values are set only while st.frame is 0, and
 * DrawFrame raises that count after the page has drawn. Render runs frames through Settle on a
 * simulated clock until the page is still or the frame limit is reached, then paints the last one.
 */
#include "pages.h"

#include <algorithm>
#include <array>
#include <vector>

#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"
#include "gfx/router.h"

namespace ombrix::gallery {
namespace {

using design::Recorded;
using design::Theme;
using gfx::Context;
using gfx::Dimensions;
using gfx::Widget;

// A component with its caption below it.
struct Cell {
  std::string caption;
  // Runs at layout, after the loop that built the cell has ended, so whatever it captures by
  // reference must live until the page's sections are laid out.
  Widget widget;
};

Dimensions CellLayout(const Theme& th, const Context& gtx, const Cell& c) {
  return design::Column(gtx, 6,
                        {c.widget, [&](const Context& g) {
                           return design::Muted(th, th.typography.body_sm, c.caption).Layout(g);
                         }});
}

// A titled run of cells that wraps at the available width.
Dimensions Section(const Theme& th, const Context& gtx, const std::string& title,
                   const std::vector<Cell>& cells, float spacing = 20) {
  // Title and cells are two children of one column. The inner flow asks for each cell by index, so
  // `cells` is read in place and not copied.
  return design::Column(
      gtx, 10,
      {[&](const Context& g) { return design::Label(th, th.typography.title_md, title).Layout(g); },
       [&](const Context& g) {
         design::Flow flow{spacing, 14};
         return flow.Layout(g, int(cells.size()), [&](const Context& g, int i) {
           return CellLayout(th, g, cells[size_t(i)]);
         });
       }});
}

// A titled grid: one run of cells per row.
Dimensions Rows(const Theme& th, const Context& gtx, const std::string& title,
                const std::vector<std::vector<Cell>>& rows, float spacing = 20) {
  // The title is recorded first because its height decides where the first row goes. With a
  // 24-pixel title at scale 1, y starts at 24 + 10 = 34.
  Recorded title_r = design::Record(gtx, [&](const Context& g) {
    return design::Label(th, th.typography.title_md, title).Layout(g);
  });
  design::At(gtx, title_r, {0, 0});
  int y = title_r.dims.size.h + gtx.Dp(10), w = 0;
  for (const auto& row : rows) {
    design::Recorded r = design::Record(gtx, [&](const Context& g) {
      design::Flow flow{spacing, 14};
      return flow.Layout(g, int(row.size()), [&](const Context& g, int i) {
        return CellLayout(th, g, row[size_t(i)]);
      });
    });
    // The row is placed at the current y before y moves on. A 60-pixel row at 34 puts the next at
    // 34 + 60 + 14 = 108, and the same 14 dp also stays below the last row.
    design::At(gtx, r, {0, y});
    y += r.dims.size.h + gtx.Dp(14);
    w = std::max(w, r.dims.size.w);
  }
  return {{w, y}, 0};
}

// A fixed-width box around `w` (full-width components need a bounded width).
Widget Boxed(float width_dp, const Widget& w) {
  // Captures `w` by value, as callers pass temporaries. The width is converted inside because only
  // the context knows the scale: 300 dp becomes 600 pixels at scale 2. Equal minimum and maximum
  // fix the width, while the height may be anything from 0 to the outer maximum.
  return [width_dp, w](const Context& g) {
    int width = g.Dp(width_dp);
    return w(g.WithConstraints({{width, 0}, {width, g.constraints.max.h}}));
  };
}

// One column of a variant grid. `preview` makes a component look hovered, pressed or focused with
// no real input; `disabled` stands apart because it is set on the style, not on the widget's
// state.
struct StateSpec {
  const char* name;
  design::PreviewState preview;
  bool disabled = false;
};
// Pressed also sets hovered, since a mouse press happens over the control. The disabled entry
// keeps an empty preview and sets only the flag.
constexpr std::array<StateSpec, 5> kStates{{
    {"rest", {}},
    {"hover", {.hovered = true}},
    {"pressed", {.hovered = true, .pressed = true}},
    {"focused", {.focused = true}},
    {"disabled", {}, true},
}};

// The page's content column, 24 dp from the window's edges.
void Content(const Context& gtx, std::initializer_list<Widget> sections) {
  // Layout calls the lambda before Content returns, which keeps the reference to `sections` valid:
  // the list's backing array lasts only for the caller's full expression.
  gfx::Inset::Uniform(24).Layout(gtx,
                                 [&](const Context& g) { return design::Column(g, 22, sections); });
}

// Fills a grid of 6 variants by 5 states, then a section of sizes, icons and shapes. That takes 30
// + 7 + 1 = 38 clickables from st on each frame.
void ButtonsPage(Theme& th, GalleryState& st, const Context& gtx) {
  struct Variant {
    const char* name;
    design::ButtonVariant v;
  };
  constexpr Variant kVariants[] = {{"Filled", design::ButtonVariant::kFilled},
                                   {"Tonal", design::ButtonVariant::kTonal},
                                   {"Elevated", design::ButtonVariant::kElevated},
                                   {"Outlined", design::ButtonVariant::kOutlined},
                                   {"Text", design::ButtonVariant::kText},
                                   {"Danger", design::ButtonVariant::kDanger}};
  std::vector<std::vector<Cell>> variants;
  for (const Variant& v : kVariants) {
    variants.emplace_back();
    for (const StateSpec& s : kStates) {
      // Each cell has its own Clickable, so a preview set on one does not show on another. The
      // reference is kept in the cell while later Click() calls hand out more, so it must stay
      // valid across them.
      design::Clickable& c = st.Click();
      c.preview = s.preview;
      variants.back().push_back(
          {std::string(v.name) + " · " + s.name, [&th, &c, v, s](const Context& g) {
             design::ButtonStyle b = design::Button(th, c, "Подключить");
             b.variant = v.v;
             b.disabled = s.disabled;
             return b.Layout(g);
           }});
    }
  }
  std::vector<Cell> shapes;
  struct Shape {
    const char* caption;
    design::Size size;
    const char* icon;
    const char* trailing;
    const char* text;
    bool beak;
  };
  // Empty strings leave out an icon or the text. Only the last entry has the beak, and the lambda
  // below makes it tonal while the rest are filled.
  constexpr Shape kShapes[] = {
      {"small", design::Size::kSmall, "", "", "Small", false},
      {"medium", design::Size::kMedium, "", "", "Medium", false},
      {"large", design::Size::kLarge, "", "", "Large", false},
      {"leading icon", design::Size::kMedium, "add", "", "Добавить", false},
      {"trailing icon", design::Size::kMedium, "", "open_in_new", "Открыть", false},
      {"two icons, no text", design::Size::kMedium, "refresh", "settings", "", false},
      {"beak", design::Size::kLarge, "bolt", "", "Быстрее", true},
  };
  for (const Shape& s : kShapes) {
    design::Clickable& c = st.Click();
    shapes.push_back({s.caption, [&th, &c, s](const Context& g) {
                        design::ButtonStyle b = design::Button(th, c, s.text);
                        b.size = s.size;
                        b.icon = s.icon;
                        b.trailing_icon = s.trailing;
                        b.beak = s.beak;
                        b.variant =
                            s.beak ? design::ButtonVariant::kTonal : design::ButtonVariant::kFilled;
                        return b.Layout(g);
                      }});
  }
  design::Clickable& wide = st.Click();
  shapes.push_back({"full width (300 dp)", Boxed(300, [&](const Context& g) {
                      design::ButtonStyle b = design::Button(th, wide, "Войти");
                      b.full_width = true;
                      b.icon = "login";
                      return b.Layout(g);
                    })});
  // The sections refer to the local vectors and are laid out within this call, so it must come
  // after they are filled and before the function returns.
  Content(gtx,
          {[&](const Context& g) { return Rows(th, g, "Buttons", variants, 16); },
           [&](const Context& g) { return Section(th, g, "Sizes, icons and shapes", shapes); }});
}

// Five variant rows hold the five states plus a selected toggle, 5 * 6 = 30 cells; a sixth row
// adds the three sizes. Segmented buttons and badges follow in sections of their own.
void IconsPage(Theme& th, GalleryState& st, const Context& gtx) {
  struct Variant {
    const char* name;
    design::IconVariant v;
  };
  constexpr Variant kVariants[] = {{"Standard", design::IconVariant::kStandard},
                                   {"Filled", design::IconVariant::kFilled},
                                   {"Tonal", design::IconVariant::kTonal},
                                   {"Outlined", design::IconVariant::kOutlined},
                                   {"Danger", design::IconVariant::kDanger}};
  std::vector<std::vector<Cell>> icons;
  for (const Variant& v : kVariants) {
    icons.emplace_back();
    for (const StateSpec& s : kStates) {
      design::Clickable& c = st.Click();
      c.preview = s.preview;
      icons.back().push_back(
          {std::string(v.name) + " · " + s.name, [&th, &c, v, s](const Context& g) {
             design::IconButtonStyle b = design::IconButton(th, c, "settings", "Settings");
             b.variant = v.v;
             b.disabled = s.disabled;
             return b.Layout(g);
           }});
    }
    // The selected cell is outside kStates because selection is set on the style and is not a
    // preview; its Clickable gets no preview here.
    design::Clickable& c = st.Click();
    icons.back().push_back({std::string(v.name) + " · selected", [&th, &c, v](const Context& g) {
                              design::IconButtonStyle b =
                                  design::IconButton(th, c, "bolt", "Boost");
                              b.variant = v.v;
                              b.toggle = true;
                              b.selected = true;
                              return b.Layout(g);
                            }});
  }
  icons.emplace_back();
  for (design::Size size : {design::Size::kSmall, design::Size::kMedium, design::Size::kLarge}) {
    design::Clickable& c = st.Click();
    const char* name = size == design::Size::kSmall    ? "small, 48 dp target"
                       : size == design::Size::kMedium ? "medium"
                                                       : "large";
    // `size` is copied, because this loop variable is gone by the time the widget runs. The same
    // holds for the other loops over plain values, such as those in ProgressPage.
    icons.back().push_back({name, [&th, &c, size](const Context& g) {
                              design::IconButtonStyle b = design::IconButton(th, c, "home", "Home");
                              b.variant = design::IconVariant::kTonal;
                              b.size = size;
                              return b.Layout(g);
                            }});
  }

  // Shared by the segment widgets, which hold a reference to it and copy it before making changes.
  std::vector<design::SegmentedOption> modes = {{"light", "Светлая", "light_mode"},
                                                {"dark", "Тёмная", "dark_mode"},
                                                {"auto", "Авто", "contrast"}};
  std::vector<Cell> segments;
  struct Seg {
    const char* caption;
    bool small, icon_only, full, icons;
    const char* hover;
    const char* focus;
  };
  // The last two strings are ids from `modes`, naming the option drawn as hovered or focused; an
  // empty one names none.
  constexpr Seg kSegs[] = {
      {"labels", false, false, false, false, "", ""},
      {"icons and labels, hover", false, false, false, true, "dark", ""},
      {"focused option", false, false, false, true, "", "auto"},
      {"small", true, false, false, true, "", ""},
      {"icon only", true, true, false, true, "", ""},
      {"full width (300 dp)", false, false, true, false, "", ""},
  };
  for (const Seg& s : kSegs) {
    design::Enum& e = st.Choice();
    // Set once, so that a choice made in the window is not undone by the next frame.
    if (st.frame == 0) e.set_value("light");
    e.preview_hovered = s.hover;
    e.preview_focused = s.focus;
    Widget w = [&th, &e, s, &modes](const Context& g) {
      // Works on a copy, because clearing the icons in `modes` itself would strip them from the
      // segments laid out afterwards.
      std::vector<design::SegmentedOption> options = modes;
      if (!s.icons) {
        for (auto& o : options) o.icon.clear();
      }
      design::SegmentedButtonStyle b = design::SegmentedButton(th, e, options);
      b.small = s.small;
      b.icon_only = s.icon_only;
      b.full_width = s.full;
      return b.Layout(g);
    };
    segments.push_back({s.caption, s.full ? Boxed(300, w) : w});
  }
  std::vector<Cell> badges;
  struct BadgeSpec {
    const char* caption;
    design::BadgeTone tone;
    const char* text;
  };
  // The last tone is a cast from 9 and not one of the named ones, so the section also shows how
  // Badge draws such a value.
  constexpr BadgeSpec kBadges[] = {{"neutral", design::BadgeTone::kNeutral, "beta"},
                                   {"primary", design::BadgeTone::kPrimary, "новое"},
                                   {"success", design::BadgeTone::kSuccess, "online"},
                                   {"warning", design::BadgeTone::kWarning, "3 дня"},
                                   {"error", design::BadgeTone::kError, "offline"},
                                   {"out of range", design::BadgeTone(9), "beta"}};
  for (const BadgeSpec& b : kBadges) {
    badges.push_back({b.caption, [&th, b](const Context& g) {
                        return design::Badge(th, b.text, b.tone).Layout(g);
                      }});
  }
  Content(gtx, {[&](const Context& g) { return Rows(th, g, "Icon buttons", icons, 12); },
                [&](const Context& g) { return Section(th, g, "Segmented buttons", segments); },
                [&](const Context& g) { return Section(th, g, "Badges", badges); }});
}

// Checkboxes and switches take their Bool from st in table order. The table's value is a starting
// value, applied on frame 0; focus is a preview and is set on every frame.
void SelectionPage(Theme& th, GalleryState& st, const Context& gtx) {
  std::vector<Cell> boxes;
  struct Check {
    const char* caption;
    bool value, indeterminate, focused, disabled;
    const char* description;
  };
  constexpr Check kChecks[] = {
      {"off", false, false, false, false, ""},
      {"on", true, false, false, false, ""},
      {"indeterminate", false, true, false, false, ""},
      {"focused", true, false, true, false, ""},
      {"disabled", true, false, false, true, ""},
      {"with description", false, false, false, false, "Трафик к ним идёт мимо туннеля"},
  };
  for (const Check& c : kChecks) {
    design::Bool& b = st.Toggle();
    if (st.frame == 0) b.set_value(c.value);
    b.preview.focused = c.focused;
    // Indeterminate is a style setting beside the stored value: the Bool of that entry starts as
    // false.
    boxes.push_back({c.caption, Boxed(250, [&th, &b, c](const Context& g) {
                       design::CheckboxStyle s = design::Checkbox(th, b, "Локальные сети");
                       s.indeterminate = c.indeterminate;
                       s.disabled = c.disabled;
                       s.description = c.description;
                       return s.Layout(g);
                     })});
  }
  std::vector<Cell> switches;
  struct Sw {
    const char* caption;
    bool value, focused, disabled, track_only;
  };
  constexpr Sw kSwitches[] = {
      {"off", false, false, false, false},      {"on", true, false, false, false},
      {"focused", true, true, false, false},    {"disabled", false, false, true, false},
      {"track only", true, false, false, true}, {"track only, disabled", true, false, true, true}};
  for (const Sw& s : kSwitches) {
    design::Bool& b = st.Toggle();
    if (st.frame == 0) b.set_value(s.value);
    b.preview.focused = s.focused;
    Widget w = [&th, &b, s](const Context& g) {
      // The track-only form has no visible text, so accessible_name supplies the name; it is set
      // for both forms.
      design::SwitchStyle sw = design::Switch(th, b, s.track_only ? "" : "Запускать при входе");
      sw.accessible_name = "Запускать при входе";
      sw.disabled = s.disabled;
      if (!s.track_only) sw.description = "Подключаться автоматически";
      return sw.Layout(g);
    };
    // Only the labelled form is put in a box; the bare track gets the flow's own constraints.
    switches.push_back({s.caption, s.track_only ? w : Boxed(300, w)});
  }
  std::vector<Cell> themes;
  // Two separate states, so the focus preview on "ember" appears in the full switcher alone and
  // the compact one has none.
  design::ThemeSwitcherState& full = st.Switcher();
  design::ThemeSwitcherState& compact = st.Switcher();
  full.seed.preview_focused = "ember";
  themes.push_back({"theme switcher", Boxed(420, [&](const Context& g) {
                      return design::ThemeSwitcher(th, full).Layout(g);
                    })});
  themes.push_back({"compact", Boxed(260, [&](const Context& g) {
                      design::ThemeSwitcherStyle s = design::ThemeSwitcher(th, compact);
                      s.compact = true;
                      return s.Layout(g);
                    })});
  Content(gtx, {[&](const Context& g) { return Section(th, g, "Checkboxes", boxes); },
                [&](const Context& g) { return Section(th, g, "Switches", switches); },
                [&](const Context& g) { return Section(th, g, "Theme", themes, 32); }});
}

void ProgressPage(Theme& th, GalleryState& st, const Context& gtx) {
  std::vector<Cell> progress;
  // 150 goes beyond 100, so the section also shows what Progress does with a larger value. Each
  // determinate bar has its own ProgressState.
  for (float v : {0.0f, 40.0f, 100.0f, 150.0f}) {
    design::ProgressState& p = st.Progress();
    // The cast to int makes the caption "linear 40"; std::to_string on the float would give
    // "linear 40.000000".
    progress.push_back(
        {"linear " + std::to_string(int(v)), Boxed(220, [&th, &p, v](const Context& g) {
           design::ProgressStyle s = design::Progress(th, &p);
           s.value = v;
           s.label = "Загрузка обновления";
           return s.Layout(g);
         })});
  }
  for (float v : {0.0f, 65.0f, 100.0f}) {
    design::ProgressState& p = st.Progress();
    progress.push_back({"circular " + std::to_string(int(v)), [&th, &p, v](const Context& g) {
                          design::ProgressStyle s = design::Progress(th, &p);
                          s.value = v;
                          s.circular = true;
                          return s.Layout(g);
                        }});
  }
  std::vector<Cell> cells;
  cells.push_back({"indeterminate linear", Boxed(300, [&](const Context& g) {
                     // A null state and no value make this bar indeterminate. The determinate ones
                     // above pass a ProgressState and set `value`.
                     return design::Progress(th, nullptr).Layout(g);
                   })});
  cells.push_back({"indeterminate, labelled", Boxed(300, [&](const Context& g) {
                     design::ProgressStyle s = design::Progress(th, nullptr);
                     s.label = "Проверка серверов";
                     return s.Layout(g);
                   })});
  for (float size : {24.0f, 40.0f, 56.0f}) {
    cells.push_back(
        {"indeterminate circular " + std::to_string(int(size)), [&th, size](const Context& g) {
           design::ProgressStyle s = design::Progress(th, nullptr);
           s.circular = true;
           s.size = size;
           return s.Layout(g);
         }});
  }
  // Requested after the seven states above, so it is the eighth on every frame. It belongs to the
  // one bar with its own colour and thickness.
  design::ProgressState& p = st.Progress();
  cells.push_back({"success colour", Boxed(300, [&](const Context& g) {
                     design::ProgressStyle s = design::Progress(th, &p);
                     s.value = 72;
                     s.color = th.colors.success;
                     s.thickness = 8;
                     return s.Layout(g);
                   })});
  // The indeterminate section comes first on the page, though its cells are built second.
  Content(gtx, {[&](const Context& g) { return Section(th, g, "Indeterminate", cells, 32); },
                [&](const Context& g) { return Section(th, g, "Determinate", progress); }});
}

void ContainersPage(Theme& th, GalleryState& st, const Context& gtx) {
  std::vector<Cell> cards;
  struct CardSpec {
    const char* caption;
    design::CardVariant v;
    bool beak, clickable;
    design::PreviewState preview;
  };
  constexpr CardSpec kCards[] = {
      {"filled", design::CardVariant::kFilled, false, false, {}},
      {"outlined", design::CardVariant::kOutlined, false, false, {}},
      {"elevated", design::CardVariant::kElevated, false, false, {}},
      {"beak", design::CardVariant::kFilled, true, false, {}},
      {"clickable, hover", design::CardVariant::kOutlined, false, true, {.hovered = true}},
      {"clickable, focused", design::CardVariant::kElevated, false, true, {.focused = true}},
  };
  for (const CardSpec& k : kCards) {
    // Taken for every card, even those that leave it unused, so the number of requests does not
    // depend on the table's flags. Only a clickable card gets the pointer.
    design::Clickable& c = st.Click();
    c.preview = k.preview;
    cards.push_back({k.caption, [&th, &c, k](const Context& g) {
                       design::CardStyle s = design::Card(th);
                       s.variant = k.v;
                       s.beak = k.beak;
                       if (k.clickable) s.click = &c;
                       // The card calls this lambda for its inside, so the text is laid out under
                       // whatever constraints the card passes as g.
                       return s.Layout(g, [&](const Context& g) {
                         return design::TextBlock(th, g, th.typography.title_md, "Нидерланды",
                                                  "Амстердам · 38 мс");
                       });
                     }});
  }
  std::vector<Cell> items;
  struct Item {
    const char* caption;
    const char* overline;
    const char* supporting;
    const char* leading;
    const char* trailing_icon;
    bool selected, divider, badge;
    design::PreviewState preview;
  };
  // `badge` selects a trailing widget and `trailing_icon` a trailing icon; no entry sets both.
  // Empty strings leave out the line or icon they stand for.
  constexpr Item kItems[] = {
      {"one line", "", "", "", "", false, true, false, {}},
      {"two lines, icons", "", "Амстердам · 38 мс", "public", "check", false, false, false, {}},
      {"three lines", "Рекомендуем", "Самый быстрый сейчас", "bolt", "", false, false, true, {}},
      {"overline only: one line", "Сервер", "", "", "", false, false, false, {}},
      {"selected", "", "Франкфурт · 44 мс", "public", "check_circle", true, false, false, {}},
      {"hover", "", "Хельсинки · 51 мс", "public", "", false, false, false, {.hovered = true}},
      {"focused", "", "Стокгольм · 57 мс", "public", "", false, false, false, {.focused = true}},
  };
  for (const Item& it : kItems) {
    design::Clickable& c = st.Click();
    c.preview = it.preview;
    items.push_back({it.caption, Boxed(330, [&th, &c, it](const Context& g) {
                       design::ListItemStyle l = design::ListItem(th, "Нидерланды");
                       l.overline = it.overline;
                       l.supporting = it.supporting;
                       l.leading_icon = it.leading;
                       l.trailing_icon = it.trailing_icon;
                       l.selected = it.selected;
                       l.divider = it.divider;
                       // Every item gets its Clickable, unlike the cards, where it depends on a
                       // flag.
                       l.click = &c;
                       auto badge = [&th](const Context& g) {
                         return design::Badge(th, "new", design::BadgeTone::kPrimary).Layout(g);
                       };
                       if (it.badge) l.trailing = badge;
                       return l.Layout(g);
                     })});
  }
  Content(gtx, {[&](const Context& g) { return Section(th, g, "Cards", cards); },
                [&](const Context& g) { return Section(th, g, "List items", items, 24); }});
}

// The first string of each entry is its id and must match the values that NavigationPage selects
// and previews. Each call returns a fresh list, so the three navigation components share no
// storage.
std::vector<design::NavigationItem> Destinations() {
  return {{"home", "Главная", "home"},
          {"routing", "Маршруты", "alt_route"},
          {"settings", "Настройки", "settings"}};
}

// Places its parts by hand instead of through Content: a compact rail at the left edge, an
// extended rail beside it, and the bars in the width that is left. x holds the left edge of the
// next part in pixels, counted from the window's edge.
void NavigationPage(Theme& th, GalleryState& st, const Context& gtx) {
  // Three separate choices keep the two rails and the bar from following one another. They are
  // seeded once, on frame 0; the previews are set on every frame.
  design::Enum& rail_choice = st.Choice();
  design::Enum& wide_choice = st.Choice();
  design::Enum& bar_choice = st.Choice();
  if (st.frame == 0) {
    rail_choice.set_value("home");
    wide_choice.set_value("routing");
    bar_choice.set_value("home");
  }
  rail_choice.preview_hovered = "settings";
  wide_choice.preview_focused = "settings";
  bar_choice.preview_focused = "routing";
  design::AppBarState& small = st.AppBar();
  design::AppBarState& scrolled = st.AppBar();
  design::AppBarState& large = st.AppBar();
  design::Clickable& back = st.Click();
  design::Clickable& act1 = st.Click();
  design::Clickable& act2 = st.Click();
  design::Clickable& act4 = st.Click();
  gfx::Ops& ops = *gtx.ops;
  int h = gtx.constraints.max.h;

  // Compact rail, extended rail, then a column of bars.
  {
    design::NavigationRailStyle r = design::NavigationRail(th, rail_choice, Destinations());
    r.header = [&](const Context& g) {
      return design::IconButton(th, act4, "power_settings_new", "Power").Layout(g);
    };
    r.footer = [&](const Context& g) { return design::Icon(th, "account_circle").Layout(g); };
    r.Layout(gtx);
  }
  int x = gtx.Dp(80);
  {
    // The offset ends with this block, when `at` is destroyed. The next one can then count from
    // the window's edge again; without the braces the two offsets would add up.
    gfx::Scope at = gfx::PushOffset(ops, gfx::Point{x, 0});
    design::NavigationRailStyle r = design::NavigationRail(th, wide_choice, Destinations());
    r.extended = true;
    r.header = [&](const Context& g) {
      return design::Label(th, th.typography.title_lg, "Ombrix").Layout(g);
    };
    r.footer = [&](const Context& g) {
      return design::TextBlock(th, g, th.typography.title_sm, "anna@example.org",
                               "Подписка до 1 марта");
    };
    r.Layout(gtx.WithConstraints(gfx::Constraints::Exact({gtx.Dp(240), h})));
  }
  // At scale 1, x becomes 80 + 264 = 344, of which 24 is the gap after the wide rail. A window
  // 1000 pixels wide then leaves w = 1000 - 344 - 24 = 632 for the bars.
  x += gtx.Dp(240 + 24);
  int w = gtx.constraints.max.w - x - gtx.Dp(24);
  gfx::Scope at = gfx::PushOffset(ops, gfx::Point{x, gtx.Dp(16)});
  Context col = gtx.WithConstraints({{w, 0}, {w, h}});
  // Makes a widget from a clickable and an icon name, which is passed as the label too. The
  // clickable is held by reference, so it must be one that outlasts the layout, like those taken
  // from st.
  auto icon_action = [&](design::Clickable& c, const char* icon) {
    return [&th, &c, icon](const Context& g) {
      return design::IconButton(th, c, icon, icon).Layout(g);
    };
  };
  auto a1 = icon_action(act1, "refresh");
  auto a2 = icon_action(act2, "settings");
  auto nav = icon_action(back, "close");
  std::vector<Cell> bars;
  bars.push_back({"small app bar", [&](const Context& g) {
                    design::TopAppBarStyle b = design::TopAppBar(th, small, "Серверы");
                    b.subtitle = "12 локаций";
                    b.navigation = nav;
                    b.actions = {a1, a2};
                    // Sets the width to exactly w, as Boxed does for other cells, so the bar spans
                    // the column.
                    return b.Layout(g.WithConstraints({{w, 0}, {w, h}}));
                  }});
  bars.push_back({"scrolled", [&](const Context& g) {
                    design::TopAppBarStyle b = design::TopAppBar(th, scrolled, "Маршруты");
                    b.scrolled = true;
                    b.actions = {a1};
                    return b.Layout(g.WithConstraints({{w, 0}, {w, h}}));
                  }});
  bars.push_back({"large", [&](const Context& g) {
                    design::TopAppBarStyle b = design::TopAppBar(th, large, "Настройки");
                    b.large = true;
                    b.subtitle = "Версия 0.5.2";
                    b.navigation = nav;
                    b.actions = {a2};
                    return b.Layout(g.WithConstraints({{w, 0}, {w, h}}));
                  }});
  bars.push_back({"navigation bar (360 dp)", Boxed(360, [&](const Context& g) {
                    return design::NavigationBar(th, bar_choice, Destinations()).Layout(g);
                  })});
  std::vector<Cell> flow_cells;
  for (int i = 0; i < 6; ++i) {
    flow_cells.push_back({"", [i](const Context& g) {
                            gfx::Size s{g.Dp(44), g.Dp(44)};
                            // Each step lowers all three colour channels: the last swatch, i = 5,
                            // is 0x4f6bed - 0x3264a0 = 0x1d074d. With a seventh, green would drop
                            // below 0 (0x6b - 0x78) and borrow from red.
                            design::Fill(g, s, gfx::Rgb(0x4f6bed - uint32_t(i) * 0x0a1420),
                                         design::tokens::kShapeFull);
                            return Dimensions{s, 0};
                          }});
  }
  // Three swatches fit in a row, as 3 * 44 + 2 * 12 = 156, while a fourth would need 212 of the
  // 200 dp, so the six wrap into two rows. Only the widgets of these cells are used; their empty
  // captions are not drawn.
  bars.push_back({"flow: six 44 dp swatches in 200 dp", Boxed(200, [&](const Context& g) {
                    design::Flow flow{12, 12};
                    return flow.Layout(g, 6, [&](const Context& g, int i) {
                      return flow_cells[size_t(i)].widget(g);
                    });
                  })});
  design::Column(
      col, 18, {[&](const Context& g) { return Section(th, g, "App bars and navigation", bars); }});
}

void FieldsPage(Theme& th, GalleryState& st, const Context& gtx) {
  struct Field {
    const char* caption;
    design::TextFieldVariant v;
    const char* text;
    const char* helper;
    const char* error;
    const char* leading;
    const char* trailing;
    bool focus, disabled, multiline, counter, mask;
  };
  constexpr auto O = design::TextFieldVariant::kOutlined, F = design::TextFieldVariant::kFilled;
  constexpr Field kFields[] = {
      {"empty", O, "", "", "", "", "", false, false, false, false, false},
      {"focused, placeholder", O, "", "Адрес или домен", "", "", "", true, false, false, false,
       false},
      {"filled in", O, "example.org", "", "", "language", "close", false, false, false, false,
       false},
      {"error", O, "exa mple", "", "Недопустимый домен", "", "error", false, false, false, false,
       false},
      {"disabled", O, "192.168.0.0/16", "", "", "", "", false, true, false, false, false},
      {"filled variant", F, "", "Как в списке приложений", "", "apps", "", false, false, false,
       false, false},
      {"filled, text", F, "firefox", "", "", "", "", false, false, false, false, false},
      {"password", O, "secret", "", "", "", "", false, false, false, false, true},
      {"counter", F, "Ombrix", "Имя устройства", "", "", "", false, false, false, true, false},
      {"multi-line", O, "", "Одно правило в строке", "", "", "", false, false, true, false, false},
  };
  std::vector<Cell> fields;
  for (const Field& f : kFields) {
    design::Editor& e = st.Edit();
    // Setting the text on every frame would wipe out what is typed in the window, and asking for
    // focus again would pull it back from another field.
    if (st.frame == 0) {
      e.SetText(f.text);
      if (f.focus) e.edit.Focus(gtx);
    }
    fields.push_back({f.caption, Boxed(320, [&th, &e, f](const Context& g) {
                        design::TextFieldStyle s = design::TextField(th, e, "Домен");
                        s.variant = f.v;
                        s.placeholder = f.focus ? "example.org" : "";
                        s.helper = f.helper;
                        s.error = f.error;
                        s.leading_icon = f.leading;
                        s.trailing_icon = f.trailing;
                        // Only the "close" icon acts as a button; others, such as "error", are
                        // plain icons. The string_view is needed because comparing two const char*
                        // would compare addresses and not text.
                        s.trailing_action = std::string_view(f.trailing) == "close";
                        s.trailing_label = "Очистить";
                        s.disabled = f.disabled;
                        s.multiline = f.multiline;
                        // 0 stands for no limit and, on the next line, for no mask.
                        s.max_length = f.counter ? 24 : 0;
                        s.mask = f.mask ? U'•' : 0;
                        return s.Layout(g);
                      })});
  }
  design::SnackbarHost& host = st.Snackbars();
  // Shown once; without the test every frame would call Show with the same message again.
  if (st.frame == 0) {
    design::SnackbarMessage m;
    m.text = "Правило сохранено";
    m.tone = design::SnackbarTone::kSuccess;
    m.action = "Отменить";
    host.Show(std::move(m));
  }
  Content(gtx, {[&](const Context& g) { return Section(th, g, "Text fields", fields, 24); }});
  // Laid out after the content so that it is drawn over the fields, and with the full gtx, not the
  // inset one, so that it is placed against the window.
  host.Layout(th, gtx);
}

// Draws both the dialog and the sheet page; `sheet` picks the title, the icon and the form. The
// page's own heading and button go first, so the dialog is drawn over them.
void DialogPage(Theme& th, GalleryState& st, const Context& gtx, bool sheet) {
  design::DialogState& d = st.Dialog();
  design::Clickable& ok = st.Click();
  design::Clickable& cancel = st.Click();
  design::Clickable& behind = st.Click();
  design::Bool& opt = st.Toggle();
  // Opened once, so that after the dialog is closed in the window later frames do not open it
  // again.
  if (st.frame == 0) d.Open();
  Content(gtx, {[&](const Context& g) {
            return design::Column(
                g, 12,
                {[&](const Context& g) {
                   return design::Label(th, th.typography.headline_md, "Маршруты").Layout(g);
                 },
                 [&](const Context& g) {
                   return design::Button(th, behind, "Добавить правило").Layout(g);
                 }});
          }});
  auto ok_button = [&](const Context& g) { return design::Button(th, ok, "Сохранить").Layout(g); };
  auto cancel_button = [&](const Context& g) {
    design::ButtonStyle b = design::Button(th, cancel, "Отмена");
    b.variant = design::ButtonVariant::kText;
    return b.Layout(g);
  };
  design::DialogStyle dlg = design::Dialog(th, d, sheet ? "Выбор сервера" : "Новое правило");
  dlg.icon = sheet ? "" : "alt_route";
  dlg.sheet = sheet;
  dlg.actions = {cancel_button, ok_button};
  // The dialog calls this lambda for its body, with g as the space it offers. The body and the two
  // action buttons refer to locals of this function, which last until Layout returns.
  dlg.Layout(gtx, [&](const Context& g) {
    return design::Column(
        g, 8,
        {[&](const Context& g) {
           return design::Muted(th, th.typography.body_md,
                                "Трафик к этому домену пойдёт в обход туннеля. Правило действует "
                                "для всех программ.")
               .Layout(g);
         },
         [&](const Context& g) {
           return design::Checkbox(th, opt, "Включая поддомены").Layout(g);
         }});
  });
}

// The draw functions in kPages take three arguments, so this wrapper and SheetPage each bind the
// `sheet` flag.
void DialogCardPage(Theme& th, GalleryState& st, const Context& gtx) {
  DialogPage(th, st, gtx, false);
}
void SheetPage(Theme& th, GalleryState& st, const Context& gtx) { DialogPage(th, st, gtx, true); }

// The order here is the order in which pages are rendered. Names must be unique: FindPage returns
// the first match, and the gallery builds file names from them, so a repeated name would overwrite
// images.
constexpr Page kPages[] = {
    {"buttons", false, ButtonsPage},       {"icons", false, IconsPage},
    {"selection", false, SelectionPage},   {"containers", false, ContainersPage},
    {"navigation", false, NavigationPage}, {"fields", false, FieldsPage},
    {"dialog", false, DialogCardPage},     {"sheet", false, SheetPage},
    {"progress", true, ProgressPage},
};

}  // namespace

// The span points at a constant array that lasts as long as the program, so callers may keep it or
// a Page pointer from it.
std::span<const Page> Pages() { return kPages; }

const Page* FindPage(std::string_view name) {
  for (const Page& p : kPages) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The order matters. BeginFrame comes before the page asks for its state, the theme is updated
// before anything is drawn with it, the background goes under the page, and the counter rises last
// so that the page sees 0 on its first frame.
void DrawFrame(const Page& page, Theme& th, GalleryState& st, const Context& gtx) {
  st.BeginFrame();
  th.Frame(gtx);
  design::Background(th, gtx);
  page.draw(th, st, gtx);
  ++st.frame;
}

// Runs the page frame after frame with time moving on, so that focus requests, opening dialogs and
// animations can play out. On return `ops` holds the last frame drawn, ready for Render to paint.
void Settle(const Page& page, Theme& th, GalleryState& st, gfx::Size size, float scale,
            gfx::Ops& ops) {
  // Lives across the loop because it carries input state, such as the focus FieldsPage asks for,
  // from one frame to the next.
  gfx::Router router;
  // A fixed starting time makes the frames independent of when the gallery runs.
  gfx::Time now = gfx::Time(std::chrono::seconds(1'750'000'000));
  constexpr auto kStep = std::chrono::milliseconds(20);
  // Draws at least 2 frames, since i = 0 cannot end the loop, and at most 75. The last of those is
  // 74 * 20 = 1480 ms after the first, which bounds pages that keep asking for a redraw. A request
  // due 20 ms from now continues the loop; one due 4 seconds ahead ends it.
  for (int i = 0; i < 75; ++i) {
    // Each frame starts with an empty list, otherwise earlier frames would be painted too.
    ops.Reset();
    Context gtx;
    gtx.constraints = gfx::Constraints::Exact(size);
    gtx.metric = {scale, scale};
    gtx.now = now;
    gtx.locale = "ru-RU";
    gtx.ops = &ops;
    gtx.source = gfx::Source(&router);
    DrawFrame(page, th, st, gtx);
    (void)router.Frame(ops);
    // Settled: nothing asks for a frame before the snackbar's own timeout.
    if (i > 0 && (!ops.redraw() || *ops.redraw() > now + std::chrono::seconds(1))) break;
    now += kStep;
  }
}

// Builds a new theme and state for each image, so no widget state carries over from one page or
// scale to another. The window mode loads its theme, while here it is fixed by `dark` and the name
// given.
gfx::Image Render(const Page& page, bool dark, float scale, Drawing drawing) {
  Theme th = design::NewTheme({dark ? "dark" : "light", "velor"});
  GalleryState st;
  gfx::Ops ops;
  // Rounds to the nearest pixel; a plain cast to int would cut the fraction off.
  gfx::Size size{int(std::lround(kWidthDp * scale)), int(std::lround(kHeightDp * scale))};
  Settle(page, th, st, size, scale, ops);
  gfx::Surface surface(size);
  surface.Render(ops);
  // A steady drawing paints the same ops a second time on a cleared surface, so the snapshot shows
  // the second pass and not the first. Without the clearing, translucent parts would be laid over
  // themselves.
  if (drawing == Drawing::kSteady) {
    surface.Clear();
    surface.Render(ops);
  }
  return surface.Snapshot();
}

}  // namespace ombrix::gallery
