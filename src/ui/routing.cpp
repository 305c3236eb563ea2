// The routing page: the default action, the user's rules with their editor, the built-in
// Russian set and how rules work.
#include <fmt/format.h>

#include "base/strings.h"
#include "design/draw.h"
#include "design/icon.h"
#include "ui/format.h"
#include "ui/layout.h"
#include "ui/ui.h"

namespace ombrix::ui {
namespace {

// One kind of rule: the string stored in ipc::Rule and the texts for it. The two labels differ
// only for "ip", which has a shorter one in the editor, where four kinds share a row.
struct KindInfo {
  const char* kind;
  const char* list_label;
  const char* editor_label;
  const char* icon;
};
// The order is the order of the buttons in the editor. Its narrow form cuts this table into
// entries 0-1 and 2-3, so a kind added here needs a change there too.
constexpr KindInfo kKinds[] = {
    {"domain", "Домены", "Домены", "language"},
    {"ip", "IP-адреса", "IP", "lan"},
    {"process", "Программы", "Программы", "apps"},
    {"category", "Категории", "Категории", "category"},
};

// One destination for traffic, used both for single rules and for the default. The list label
// follows a rule in the list, the selector label stands on a button, and the hint is shown only
// under the default selector.
struct ActionInfo {
  const char* action;
  const char* list_label;
  const char* selector_label;
  const char* hint;
};
constexpr ActionInfo kActions[] = {
    {"proxy", "через Ombrix", "Через Ombrix",
     "Обычный режим: защищено всё, кроме того, что правила отправляют напрямую."},
    {"direct", "напрямую", "Напрямую",
     "Через Ombrix пойдёт только то, что указано в правилах «через Ombrix». Остальные сайты "
     "увидят ваш настоящий адрес."},
    {"block", "блокировать", "Блокировать",
     "Работает только то, что разрешено правилами. Без правил «через Ombrix» или «напрямую» "
     "интернет пропадёт."},
};

// Returns a pointer into the constant table, valid for the whole run, or null for a kind the table
// lacks. RuleItem then shows the raw string, so an unknown kind still gets a readable row.
const KindInfo* FindKind(const std::string& kind) {
  for (const auto& k : kKinds) {
    if (kind == k.kind) return &k;
  }
  return nullptr;
}

// Null for an unknown action: a rule row falls back to the raw string, and the default selector to
// an empty hint.
const ActionInfo* FindAction(const std::string& action) {
  for (const auto& a : kActions) {
    if (action == a.action) return &a;
  }
  return nullptr;
}

// The helper text under the values field, which tells the user the syntax for the kind now
// selected. An unknown kind gets an empty text.
std::string KindHint(const std::string& kind) {
  if (kind == "domain") {
    return std::string("По одному в строке. example.com — сам домен и все поддомены; full:, "
                       "keyword:, regexp: — как в ") +
           kCoreName;
  }
  if (kind == "ip") return "По одному в строке: 203.0.113.7 или сеть 10.0.0.0/8";
  if (kind == "process") {
    return "По одной в строке: имя программы (steam.exe), полный путь или папка";
  }
  if (kind == "category") return "Категории domain-list-community: category-ru, google, google@ads";
  return "";
}

// Widths in dp from which the rule editor shows the four kinds in one row, and a rule row keeps
// its buttons beside the text.
constexpr float kKindsOneRow = 400;
constexpr float kRuleButtonsBeside = 420;

// The option values are the action strings themselves, so what a selector returns can go straight
// into default_action or a rule's action without a mapping.
std::vector<design::SegmentedOption> ActionOptions() {
  std::vector<design::SegmentedOption> out;
  for (const auto& a : kActions) out.push_back({a.action, a.selector_label, ""});
  return out;
}

}  // namespace

// Saves without a callback, so an error goes back to Act. The routing is moved into the closure
// because the caller's copy is a local of the current frame.
void UI::StartRouting(ipc::Routing routing) {
  Act("routing", [this, routing = std::move(routing)](const base::Context& ctx) {
    return SaveRouting(routing, nullptr, ctx);
  });
}

// Sends settings with only the routing filled in. With `after`, the outcome goes to that callback
// and the caller gets success even on failure: the rule editor shows the error itself, and Act
// does not receive it as well. Without `after`, the error is returned as it is.
base::Error UI::SaveRouting(const ipc::Routing& routing,
                            std::function<void(const base::Error&)> after,
                            const base::Context& ctx) {
  ipc::Settings settings;
  settings.routing = routing;
  base::Error err = b_->Update(ctx, settings);
  if (!after) return err;
  after(err);
  return {};
}

// Handles the input first, then builds the cards and lays them out. An edit is made on a copy of
// the whole confirmed routing and sent off; `r` itself does not change, so the page shows the new
// state once a later status brings it.
gfx::Dimensions UI::Routing(const gfx::Context& gtx, const ipc::Status& s,
                            const std::string& busy) {
  const ipc::Routing& r = s.routing;
  const std::string otherwise = r.Otherwise();

  // The default selector and the switch always show what the service confirmed.
  route_default_.choice.value = otherwise;
  // The selector was just set to the confirmed action, so a difference after Update comes from the
  // user. Choosing the action already in force sends nothing.
  if (route_default_.choice.Update(gtx) && route_default_.value() != otherwise) {
    ipc::Routing next = r;
    next.default_action = route_default_.value();
    StartRouting(std::move(next));
  }
  // Puts the confirmed action back after a click, so a save that fails leaves no wrong choice on
  // the screen.
  route_default_.set_value(otherwise);
  route_ru_.set_value(r.ru);
  // Update is not even asked while a routing save runs, which matches the disabled state the
  // switch is drawn with.
  if (busy != "routing" && route_ru_.toggle.Update(gtx)) {
    ipc::Routing next = r;
    next.ru = route_ru_.value();
    StartRouting(std::move(next));
    route_ru_.set_value(r.ru);
  }

  while (rules_.size() < r.rules.size()) rules_.emplace_back();
  int n = int(r.rules.size());
  for (int i = 0; i < n; ++i) {
    RuleRow& row = rules_[size_t(i)];
    // One chain per row, so a row starts at most one action in a frame. The bounds on i keep the
    // swaps inside the list: with three rules, row 0 cannot go up and row 2 cannot go down.
    if (row.edit.Clicked(gtx)) {
      const ipc::Rule& rule = r.rules[size_t(i)];
      OpenRule(i, rule.kind, rule.values, rule.action);
    } else if (row.up.Clicked(gtx) && i > 0) {
      ipc::Routing next = r;
      std::swap(next.rules[size_t(i - 1)], next.rules[size_t(i)]);
      StartRouting(std::move(next));
    } else if (row.down.Clicked(gtx) && i + 1 < n) {
      ipc::Routing next = r;
      std::swap(next.rules[size_t(i)], next.rules[size_t(i + 1)]);
      StartRouting(std::move(next));
    } else if (row.del.Clicked(gtx)) {
      ipc::Routing next = r;
      next.rules.erase(next.rules.begin() + i);
      StartRouting(std::move(next));
    }
  }
  // Index -1 marks a rule that does not exist yet; the editor starts with an empty list of domains
  // sent directly.
  if (add_rule_.Clicked(gtx)) OpenRule(-1, "domain", {}, "direct");

  // The card widgets hold references to locals of this call, so they serve this one layout and
  // must not be stored.
  Widget others = [&](const Context& g) {
    const ActionInfo* a = FindAction(otherwise);
    return Section(
        th_, g, "остальной трафик", nullptr,
        {[&](const Context& g) {
           return MutedText(th_, g, th_.typography.body_md,
                            "Куда идёт всё, что не подошло ни под одно правило");
         },
         [&](const Context& g) {
           design::SegmentedButtonStyle seg =
               design::SegmentedButton(th_, route_default_, ActionOptions());
           seg.small = true;
           seg.full_width = true;
           return seg.Layout(g);
         },
         [&](const Context& g) {
           return MutedText(th_, g, th_.typography.body_sm, a != nullptr ? a->hint : "");
         }},
        false);
  };
  Widget own = [&](const Context& g) { return RuleList(g, r, busy); };
  Widget ready = [&](const Context& g) {
    return Section(
        th_, g, "готовые правила", nullptr,
        {[&](const Context& g) {
           design::SwitchStyle sw = design::Switch(th_, route_ru_, "Российские сайты напрямую");
           sw.description =
               "Домены .ru, .рф и другие российские зоны, сайты из категории category-ru и "
               "российские сети. Проверяются после ваших правил";
           sw.disabled = busy == "routing";
           return sw.Layout(g);
         },
         [&](const Context& g) {
           std::string text =
               s.geosite.has_value()
                   ? fmt::format("Категорий в списке: {}, обновлён {}", s.geosite->categories,
                                 Date(s.geosite->updated))
                   : "Список категорий ещё не загружен: правила по категориям заработают после "
                     "загрузки";
           return MutedText(th_, g, th_.typography.body_sm, text);
         }},
        false);
  };
  Widget how = [&](const Context& g) {
    auto para = [&](const char* text) {
      // `text` is copied because the returned widget runs after para has returned; the pointer
      // goes to a literal and stays valid.
      return [this, text](const Context& g) {
        return MutedText(th_, g, th_.typography.body_md, text);
      };
    };
    return Section(
        th_, g, "как это работает", nullptr,
        {para("Правила проверяются сверху вниз, первое подходящее решает, куда пойдёт "
              "соединение. Всё, что не подошло ни под одно правило, идёт так, как выбрано в "
              "«Остальном трафике»."),
         para("Домены узнаются по адресу сайта в HTTPS и HTTP. Для других протоколов "
              "используйте правила по IP или по программе."),
         para("Изменения применяются сразу: подключение прервётся на секунду.")},
        true);
  };
  return Page(gtx, route_list_, [&](const Context& g) {
    // The width is compared in dp, not pixels. Below 720 the default comes first in a single
    // column. Above it the rules get the wider side: of 804 dp, 24 go to the gap, and the other
    // 780 split 1.6 to 1 into 480 and 300.
    if (g.metric.PxToDp(float(g.constraints.max.w)) < 720) {
      return Stack(g, {others, own, ready, how}, 16);
    }
    return ColumnsWeighted(g, {own}, {others, ready, how}, 1.6f);
  });
}

gfx::Dimensions UI::RuleList(const gfx::Context& gtx, const ipc::Routing& r,
                             const std::string& busy) {
  int n = int(r.rules.size());
  // Stays null for an empty list, so the title has no counter beside it.
  Widget count = nullptr;
  if (n > 0) {
    count = [&](const Context& g) {
      return Mono(th_, g, 13, fmt::format("{} {}", n, Plural(n, "правило", "правила", "правил")),
                  th_.colors.on_surface_variant);
    };
  }
  std::vector<Widget> ws;
  if (n == 0) {
    ws.push_back([&](const Context& g) {
      return MutedText(th_, g, th_.typography.body_md,
                       "Правил пока нет: весь трафик идёт так, как выбрано в «Остальном "
                       "трафике».");
    });
  }
  for (int i = 0; i < n; ++i) {
    // `i` is captured by value since the widgets run after the loop has ended; a reference would
    // be dangling by then.
    ws.push_back([&, i](const Context& g) { return RuleItem(g, i, r.rules[size_t(i)], n, busy); });
  }
  ws.push_back(Loose([&](const Context& g) {
    design::ButtonStyle b = design::Button(th_, add_rule_, "Добавить правило");
    b.variant = design::ButtonVariant::kTonal;
    b.icon = "add";
    b.disabled = !busy.empty();
    return b.Layout(g);
  }));
  return Section(th_, gtx, "свои правила", count, ws, false);
}

// One rule as a list item, with an overline such as "напрямую · Домены". A click on the item goes
// to row.edit; Routing reads that and the three buttons on its next pass, so nothing is changed
// here.
gfx::Dimensions UI::RuleItem(const gfx::Context& gtx, int index, const ipc::Rule& rule, int count,
                             const std::string& busy) {
  RuleRow& row = rules_[size_t(index)];
  const KindInfo* k = FindKind(rule.kind);
  const ActionInfo* a = FindAction(rule.action);
  design::ListItemStyle li = design::ListItem(th_, Summary(rule.values));
  li.overline = std::string(a != nullptr ? a->list_label : rule.action) + " · " +
                (k != nullptr ? k->list_label : rule.kind);
  li.leading_icon = k != nullptr ? k->icon : "";
  li.click = &row.edit;
  auto buttons = [&](const Context& g) {
    auto button = [&](design::Clickable& c, const char* icon, const char* label, bool off) {
      // The icon, label and flag are copied because they are parameters of the call that makes the
      // widget. The Clickable must stay a reference: it is the row's lasting state.
      return [&, icon, label, off](const Context& g) {
        design::IconButtonStyle b = design::IconButton(th_, c, icon, label);
        b.size = design::Size::kSmall;
        b.disabled = off || !busy.empty();
        return b.Layout(g);
      };
    };
    // The first rule cannot go up and the last cannot go down, so a lone rule has only its delete
    // button enabled. While anything is busy, all three are off.
    return design::Row(g, 0,
                       {button(row.up, "arrow_upward", "Выше", index == 0),
                        button(row.down, "arrow_downward", "Ниже", index == count - 1),
                        button(row.del, "delete", "Удалить", false)});
  };
  // 800 px at 2 px per dp is 400 dp, under the 420 limit, so the buttons would go below.
  if (gtx.metric.PxToDp(float(gtx.constraints.max.w)) >= kRuleButtonsBeside) {
    li.trailing = buttons;
    return li.Layout(gtx);
  }
  // On a narrow page the buttons go below the rule, so its text keeps the row's width.
  return gfx::Flex{.axis = gfx::Axis::kVertical, .alignment = gfx::Alignment::kEnd}.Layout(
      gtx, {gfx::Rigid([&](const Context& g) { return li.Layout(g); }), gfx::Rigid(buttons)});
}

// Loads the editor's fields and opens it; a negative index means a new rule. The last error is
// cleared, or it would show up under a different rule. It takes mu_ itself, so the caller must not
// hold it.
void UI::OpenRule(int index, const std::string& kind, const std::vector<std::string>& values,
                  const std::string& action) {
  rule_index_ = index;
  {
    std::lock_guard lock(mu_);
    rule_err_.clear();
  }
  rule_kind_.set_value(kind);
  rule_action_.set_value(action);
  std::string text;
  for (const std::string& v : values) {
    if (!text.empty()) text += '\n';
    // Shows "domain:example.com" as "example.com", since a bare name already means the domain with
    // its subdomains. The cut of 7 is the length of that prefix; other prefixes, such as full:,
    // stay visible.
    text += std::string_view(v).starts_with("domain:") ? v.substr(7) : v;
  }
  rule_values_.SetText(text);
  rule_dlg_.Open();
}

// Runs each frame. It acts on what a finished save left behind, handles the buttons and then
// draws; while closed it takes no space. The fields rule_close_ and rule_err_ are shared with the
// save callback and are touched only under mu_.
gfx::Dimensions UI::RuleDialog(const gfx::Context& gtx, const ipc::Status& s,
                               const std::string& busy) {
  std::string err;
  {
    std::lock_guard lock(mu_);
    // The save callback only raises this flag, and the dialog is closed here, within the frame.
    // The flag is lowered at once so that it closes one dialog, not the next one opened as well.
    if (rule_close_) {
      rule_close_ = false;
      rule_dlg_.Close();
    }
    err = rule_err_;
  }
  if (!rule_dlg_.IsOpen()) return {};
  if (rule_cancel_.Clicked(gtx)) {
    rule_dlg_.Close();
    return {};
  }
  // Spaces and line breaks alone count as no values, which disables saving.
  bool empty = base::TrimSpace(rule_values_.Text()).empty();
  if (rule_save_.Clicked(gtx) && busy.empty() && !empty) {
    ipc::Rule rule{rule_kind_.value(), SplitValues(rule_kind_.value(), rule_values_.Text()),
                   rule_action_.value()};
    // Starts from the routing in the current status, not from the one seen when the editor opened.
    ipc::Routing next = s.routing;
    // The sign is tested before the cast, as -1 would turn into a huge size_t. An index past the
    // end appends too: index 3 with three rules left adds a fourth.
    if (rule_index_ < 0 || size_t(rule_index_) >= next.rules.size()) {
      next.rules.push_back(std::move(rule));
    } else {
      next.rules[size_t(rule_index_)] = std::move(rule);
    }
    {
      std::lock_guard lock(mu_);
      rule_err_.clear();
    }
    // The local copy was read before the click was handled, so without this the old error would be
    // drawn for one more frame.
    err.clear();
    Act("routing", [this, next = std::move(next)](const base::Context& ctx) {
      return SaveRouting(
          next,
          [this](const base::Error& e) {
            // On success the dialog is told to close; on failure it stays open with the user's
            // text and shows the error under the field.
            std::lock_guard lock(mu_);
            if (e.ok()) {
              rule_close_ = true;
            } else {
              rule_err_ = e.text();
            }
          },
          ctx);
    });
  }
  design::DialogStyle d =
      design::Dialog(th_, rule_dlg_, rule_index_ < 0 ? "Новое правило" : "Правило");
  d.icon = "alt_route";
  d.width = 520;
  d.actions = {[&](const Context& g) {
                 design::ButtonStyle b = design::Button(th_, rule_cancel_, "Отмена");
                 b.variant = design::ButtonVariant::kText;
                 return b.Layout(g);
               },
               [&](const Context& g) {
                 design::ButtonStyle b = design::Button(th_, rule_save_, "Сохранить");
                 b.disabled = !busy.empty() || empty;
                 return b.Layout(g);
               }};
  return d.Layout(gtx, [&](const Context& g) {
    std::vector<design::SegmentedOption> kinds;
    for (const auto& k : kKinds) kinds.push_back({k.kind, k.editor_label, ""});
    return Stack(
        g,
        {[&](const Context& g) {
           return Text(th_, g, th_.typography.title_sm, "Вид", th_.colors.on_surface);
         },
         [&](const Context& g) {
           if (g.metric.PxToDp(float(g.constraints.max.w)) >= kKindsOneRow) {
             design::SegmentedButtonStyle seg = design::SegmentedButton(th_, rule_kind_, kinds);
             seg.full_width = true;
             return seg.Layout(g);
           }
           // Four labels do not fit side by side in a narrow dialog: two rows of two, one
           // choice.
           auto half = [&](size_t from) {
             // `from` is a parameter and must be copied, while `kinds` outlives the Stack call and
             // may be referenced. half(0) takes entries 0 and 1, half(2) takes 2 and 3, and both
             // write to the same rule_kind_.
             return [&, from](const Context& g) {
               design::SegmentedButtonStyle seg = design::SegmentedButton(
                   th_, rule_kind_, {kinds.begin() + long(from), kinds.begin() + long(from) + 2});
               seg.full_width = true;
               return seg.Layout(g);
             };
           };
           return Stack(g, {half(0), half(2)}, 8);
         },
         [&](const Context& g) {
           design::TextFieldStyle tf = design::TextField(th_, rule_values_, "Что проверять");
           tf.multiline = true;
           tf.min_lines = 4;
           // Follows the selected kind at once. The typed text stays when the kind changes and is
           // split by the kind chosen at the time of saving.
           tf.helper = KindHint(rule_kind_.value());
           tf.error = err;
           return tf.Layout(g);
         },
         [&](const Context& g) {
           return Text(th_, g, th_.typography.title_sm, "Куда отправлять", th_.colors.on_surface);
         },
         [&](const Context& g) {
           design::SegmentedButtonStyle seg =
               design::SegmentedButton(th_, rule_action_, ActionOptions());
           seg.full_width = true;
           seg.small = g.metric.PxToDp(float(g.constraints.max.w)) < kKindsOneRow;
           return seg.Layout(g);
         }},
        12);
  });
}

}  // namespace ombrix::ui
