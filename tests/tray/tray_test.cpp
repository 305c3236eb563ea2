// The tray's view of each status, and what it sends to the tray-icon library: the menu built
// once, identical updates sending nothing, server items hidden and shown as the list changes,
// the icon following the connection, and clicks reaching the actions.
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <map>

#include "ipc/client.h"

namespace ombrix::tray {
namespace {

// Records every call; items keep their latest state.
class FakeMenu final : public Menu {
 public:
  struct Item {
    ItemId parent = kTopLevel;
    std::string title, tooltip;
    bool check = false, submenu = false, disabled = false, checked = false, visible = true;
  };
  void SetIcon(const std::string& ico) override {
    icon = ico;
    ++calls;
  }
  void SetTooltip(const std::string& text) override {
    tooltip = text;
    ++calls;
  }
  ItemId AddItem(const std::string& title, const std::string& tooltip, bool submenu) override {
    ++calls;
    // Ids count up from 1, so the -1 that IdOf returns for a missing title never belongs to an
    // item.
    items[++last] = {kTopLevel, title, tooltip, false, submenu, false, false, true};
    order.push_back(last);
    return last;
  }
  ItemId AddCheck(ItemId parent, const std::string& title, const std::string& tooltip,
                  bool checked) override {
    ++calls;
    items[++last] = {parent, title, tooltip, true, false, false, checked, true};
    order.push_back(last);
    return last;
  }
  void AddSeparator(ItemId parent) override {
    ++calls;
    // A separator uses up an id and a place in the order like other items, but it is not a check
    // item, so ServerTitles leaves it out.
    items[++last] = {parent, "—", "", false, false, false, false, true};
    order.push_back(last);
  }
  void SetItem(ItemId id, const std::string& title, bool disabled, bool checked) override {
    ++calls;
    // An id that was never handed out makes at() throw, so a tray that changes an unknown item
    // fails the test.
    Item& it = items.at(id);
    it.title = title;
    it.disabled = disabled;
    it.checked = checked;
  }
  void SetVisible(ItemId id, bool visible) override {
    ++calls;
    items.at(id).visible = visible;
  }

  // The item titled `title` (the first one).
  const Item* Find(const std::string& title) const {
    // Searches in the order of creation and includes hidden items, which lets a test look up an
    // item and then check that it is not visible. The pointer leads into the map, where it stays
    // valid as more items are added, and it shows later changes.
    for (ItemId id : order) {
      if (items.at(id).title == title) return &items.at(id);
    }
    return nullptr;
  }
  ItemId IdOf(const std::string& title) const {
    for (ItemId id : order) {
      if (items.at(id).title == title) return id;
    }
    return -1;
  }
  // Titles of the visible check items inside the location submenu, after the best location.
  std::vector<std::string> ServerTitles() const {
    std::vector<std::string> out;
    for (ItemId id : order) {
      const Item& it = items.at(id);
      // The best location is a check item too and can be told from the servers by its title alone.
      if (it.check && it.visible && it.title != "Лучшая локация") out.push_back(it.title);
    }
    return out;
  }

  std::map<ItemId, Item> items;
  std::vector<ItemId> order;
  ItemId last = 0;
  std::string icon, tooltip;
  // Counts every call made through the Menu interface, so an unchanged number proves that an
  // update sent nothing at all.
  int calls = 0;
};

const Icons& TestIcons() {
  // Short marker texts stand in for the images, so a test can tell by comparison which one was
  // set. Being static, they outlive every Tray built on them.
  static const Icons icons{"NORMAL", "GREY"};
  return icons;
}

StatusPtr Signed(std::string state, std::vector<std::string> servers, std::string active = "",
                 std::string selected = "", std::string error = "") {
  ipc::Status s;
  s.signed_in = true;
  s.state = std::move(state);
  s.active = std::move(active);
  s.selected = std::move(selected);
  s.error = std::move(error);
  for (auto& n : servers) s.servers.push_back({n, std::nullopt, 0, ""});
  return std::make_shared<const ipc::Status>(std::move(s));
}

const std::string kNL = "\U0001F1F3\U0001F1F1 Нидерланды Raw";

TEST(Describe, EveryRowOfTheStateTable) {
  struct Case {
    const char* name;
    StatusPtr status;
    base::Error offline;
    // The three flags at the end of each row are on, can_toggle and servers. Connecting is
    // therefore not yet on, but can already be toggled. The first row pairs a connected status
    // with an error to show that the error wins.
    View want;
  } cases[] = {
      {"poll failed", Signed("connected", {kNL}, kNL), ipc::ErrNotRunning,
       {"Служба не запущена", "Ombrix Connect: служба не запущена", "Подключить", false, false,
        false}},
      {"no status yet", nullptr, {},
       {"Связываемся со службой…", "Ombrix Connect", "Подключить", false, false, false}},
      {"signed out",
       [] {
         ipc::Status s;
         // A server is listed on purpose: the row expects the list to stay hidden while nobody is
         // signed in.
         s.servers.push_back({"x", std::nullopt, 0, ""});
         return std::make_shared<const ipc::Status>(s);
       }(),
       {},
       {"Вход не выполнен", "Ombrix Connect: войдите в аккаунт", "Подключить", false, false,
        false}},
      {"connected", Signed("connected", {kNL}, kNL), {},
       {"Подключено · Нидерланды Raw", "Ombrix Connect: Подключено · Нидерланды Raw", "Отключить",
        true, true, true}},
      {"connected, no active name", Signed("connected", {}), {},
       {"Подключено", "Ombrix Connect: Подключено", "Отключить", true, true, false}},
      {"connected with an error keeps one line", Signed("connected", {kNL}, kNL, "", "сбой"), {},
       {"Подключено · Нидерланды Raw", "Ombrix Connect: Подключено · Нидерланды Raw", "Отключить",
        true, true, true}},
      {"connecting", Signed("connecting", {kNL}), {},
       {"Подключение…", "Ombrix Connect: Подключение…", "Отключить", false, true, true}},
      {"disconnected with an error", Signed("disconnected", {kNL}, "", "", "Нет сети"), {},
       {"Отключено", "Ombrix Connect: Отключено\nНет сети", "Подключить", false, true, true}},
      {"other state", Signed("stopping", {}), {},
       {"Отключено", "Ombrix Connect: Отключено", "Подключить", false, true, false}},
  };
  for (const auto& c : cases) {
    View got = Describe(c.status.get(), c.offline);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.tooltip, c.want.tooltip) << c.name;
    EXPECT_EQ(got.toggle, c.want.toggle) << c.name;
    EXPECT_EQ(got.on, c.want.on) << c.name;
    EXPECT_EQ(got.can_toggle, c.want.can_toggle) << c.name;
    EXPECT_EQ(got.servers, c.want.servers) << c.name;
  }
}

TEST(Tray, BuildsTheMenuAndAppliesTheStatusThatCameFirst) {
  Tray t({}, TestIcons());
  // The update arrives before there is a menu to send it to, so the tray has to keep the status
  // and apply it in Build.
  t.Update(Signed("connected", {kNL}, kNL), {});
  FakeMenu m;
  t.Build(m, false);
  EXPECT_EQ(m.icon, "NORMAL");
  EXPECT_EQ(m.tooltip, "Ombrix Connect: Подключено · Нидерланды Raw");
  ASSERT_NE(m.Find("Подключено · Нидерланды Raw"), nullptr);
  // The status line is there to be read, so it is disabled even while connected.
  EXPECT_TRUE(m.Find("Подключено · Нидерланды Raw")->disabled);
  ASSERT_NE(m.Find("Отключить"), nullptr);
  EXPECT_FALSE(m.Find("Отключить")->disabled);
  ASSERT_NE(m.Find("Локация"), nullptr);
  EXPECT_TRUE(m.Find("Локация")->visible);
  // The check mark follows the selected server, not the active one: the selection is empty here,
  // which means the best location, although a named server is connected.
  EXPECT_TRUE(m.Find("Лучшая локация")->checked);
  EXPECT_EQ(m.Find("Лучшая локация")->tooltip, "Самый быстрый сервер на момент подключения");
  EXPECT_EQ(m.Find("Выйти")->tooltip, "Закрыть окно и значок. Подключение продолжит работать");
  ASSERT_NE(m.Find("Открыть Ombrix Connect"), nullptr);
  EXPECT_EQ(m.ServerTitles(), std::vector<std::string>{"NL  Нидерланды Raw"});
}

TEST(Tray, ServiceStoppedGreysAndHides) {
  Tray t({}, TestIcons());
  FakeMenu m;
  t.Build(m, false);
  // Connecting first makes the icon normal, so that the grey one seen below must come from the
  // second update.
  t.Update(Signed("connected", {kNL}, kNL), {});
  EXPECT_EQ(m.icon, "NORMAL");
  t.Update(nullptr, ipc::ErrNotRunning);
  EXPECT_EQ(m.icon, "GREY");
  EXPECT_NE(m.Find("Служба не запущена"), nullptr);
  EXPECT_TRUE(m.Find("Подключить")->disabled);
  EXPECT_FALSE(m.Find("Локация")->visible);
}

TEST(Tray, IdenticalUpdatesSendNothingAndRefreshSendsEverything) {
  Tray t({}, TestIcons());
  FakeMenu m;
  t.Build(m, false);
  t.Update(Signed("disconnected", {kNL, "b"}), {});
  // Signed builds a new object each time, so the equal count below shows that statuses are
  // compared by content and not by pointer.
  int calls = m.calls;
  t.Update(Signed("disconnected", {kNL, "b"}), {});
  t.Update(Signed("disconnected", {kNL, "b"}), {});
  EXPECT_EQ(m.calls, calls);
  // A changed ping is a change.
  auto s = std::make_shared<ipc::Status>(*Signed("disconnected", {kNL, "b"}));
  // Only the ping of the second server differs from the last status; the names and the state are
  // the same.
  s->servers[1].alive = true;
  s->servers[1].delay = 40;
  t.Update(s, {});
  EXPECT_GT(m.calls, calls);
  calls = m.calls;
  // Emptying the recorded icon makes sure that the GREY found below was sent by Refresh and is not
  // left over from the first update.
  m.icon.clear();
  t.Refresh();
  EXPECT_GT(m.calls, calls);
  EXPECT_EQ(m.icon, "GREY") << "a refresh sets the icon again";
}

TEST(Tray, ServerItemsHideAndComeBackWithNewNames) {
  Tray t({}, TestIcons());
  FakeMenu m;
  t.Build(m, false);
  t.Update(Signed("disconnected", {"a", "b", "c", "d"}, "", "c"), {});
  EXPECT_EQ(m.ServerTitles(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(m.Find("c")->checked);
  EXPECT_FALSE(m.Find("Лучшая локация")->checked);
  // Four server items exist by now, the most this test needs. The list then shrinks to two and
  // grows back to four, and the total must not change, since the hidden items are given new
  // titles.
  size_t items = m.items.size();
  t.Update(Signed("disconnected", {"a", "b"}), {});
  EXPECT_EQ(m.ServerTitles(), (std::vector<std::string>{"a", "b"}));
  // This status selects no server, so the mark moves from "c" back to the best location.
  EXPECT_TRUE(m.Find("Лучшая локация")->checked);
  t.Update(Signed("disconnected", {"w", "x", "y", "z"}), {});
  EXPECT_EQ(m.ServerTitles(), (std::vector<std::string>{"w", "x", "y", "z"}));
  EXPECT_EQ(m.items.size(), items) << "server items are reused, not added again";
  t.Update(Signed("disconnected", {}), {});
  // With no servers at all the whole submenu is hidden, not just its items.
  EXPECT_FALSE(m.Find("Локация")->visible);
}

TEST(Tray, ClicksReachTheActions) {
  std::vector<std::string> got;
  Actions a{.open = [&] { got.push_back("open"); },
            .toggle = [&] { got.push_back("toggle"); },
            .select = [&](const std::string& n) { got.push_back("select:" + n); },
            .quit = [&] { got.push_back("quit"); }};
  Tray t(a, TestIcons());
  FakeMenu m;
  t.Build(m, false);
  t.Update(Signed("disconnected", {"a", "b"}), {});
  // The id is kept across the next update, in which the same item changes its title from "b" to
  // "c".
  ItemId second = m.IdOf("b");
  t.Clicked(m.IdOf("Подключить"));
  // The best location is sent to the select action as an empty name.
  t.Clicked(m.IdOf("Лучшая локация"));
  t.Clicked(second);
  // The name shown at the position when the click comes decides.
  t.Update(Signed("disconnected", {"a", "c"}), {});
  t.Clicked(second);
  t.Clicked(m.IdOf("Открыть Ombrix Connect"));
  // A click on the icon runs the same action as the menu's open item, hence two "open" entries in
  // a row below.
  t.IconClicked();
  t.Clicked(m.IdOf("Выйти"));
  EXPECT_EQ(got, (std::vector<std::string>{"toggle", "select:", "select:b", "select:c", "open",
                                           "open", "quit"}));
}

}  // namespace
}  // namespace ombrix::tray
