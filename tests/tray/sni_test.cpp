// The tray item on a private D-Bus session bus with a test StatusNotifierWatcher: it registers,
// its properties and menu show what Describe gives for each state, a menu click and a click on
// the icon reach the actions, and an identical update sends no signal.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ipc/client.h"
#include "session_bus.h"
#include "tray/sni.h"

namespace ombrix::tray {
namespace {

using namespace std::chrono_literals;

// Gives a started connection that the caller must release, or null. Marking it as a bus client
// makes sd-bus say Hello to the daemon, which is what gives the connection its unique name. A
// connection must not be used by two threads at once, so the watcher and the test each open their
// own.
sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// The desktop's side: owns the watcher name, records registrations, and counts the item's
// signals; served on a thread of its own.
class Watcher {
 public:
  explicit Watcher(const std::string& address) : bus_(Connect(address)) {
    // The name, the object and the matches are set up before the thread starts, while the
    // constructor is still the connection's sole user. An item started after the constructor
    // returns therefore finds the watcher name already owned.
    sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0);
    sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", kVtable, this);
    sd_bus_add_match(bus_, nullptr, "type='signal',interface='com.canonical.dbusmenu'", Count,
                     this);
    sd_bus_add_match(bus_, nullptr, "type='signal',interface='org.kde.StatusNotifierItem'", Count,
                     this);
    // The thread starts in the constructor's body, not in the initialiser list, because it uses
    // stop_, mu_ and the other members declared after thread_, which must be initialised first.
    thread_ = std::thread([this] {
      while (!stop_) {
        // One call handles at most one message, so the loop drains the queue before it waits.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        // The limit is in microseconds: after at most 20 ms without traffic the loop looks at
        // stop_ again, which bounds how long the destructor waits in join.
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~Watcher() {
    stop_ = true;
    // The thread must be gone before the connection it processes is closed.
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  std::string registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  int signals() const { return signals_; }

 private:
  static int Register(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(data);
    const char* name = nullptr;
    // The string belongs to the message, so it is copied into registered_, under the lock because
    // the test thread reads it from there. The empty reply then completes the item's call.
    sd_bus_message_read(m, "s", &name);
    {
      std::lock_guard lock(self->mu_);
      self->registered_ = name;
    }
    return sd_bus_reply_method_return(m, "");
  }
  static int Count(sd_bus_message*, void* data, sd_bus_error*) {
    // Runs on the watcher's thread while the test reads the count, hence the atomic. Both matches
    // share this handler, so menu and item signals go into one number; returning 0 lets sd-bus go
    // on to other handlers.
    ++static_cast<Watcher*>(data)->signals_;
    return 0;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Register, 0),
      SD_BUS_VTABLE_END};

  sd_bus* bus_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string registered_;
  std::atomic<int> signals_{0};
};

// One menu node, flattened. The initial values are the defaults of the dbusmenu protocol, so a
// property that the item leaves out of its layout still reads correctly.
struct Entry {
  int id = 0;
  std::string label, type;
  bool enabled = true, visible = true;
  int toggle_state = -1;
  int depth = 0;
};

// Expects the read position at an a{sv} dictionary and leaves it just behind. The loop ends when
// entering the next pair gives 0 at the end of the array, or a negative number on an error.
int ReadProperties(sd_bus_message* m, Entry& e) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    char type = 0;
    const char* contents = nullptr;
    // The variant's content type must be known before it can be entered, and it also picks the
    // branch below.
    sd_bus_message_peek_type(m, &type, &contents);
    sd_bus_message_enter_container(m, 'v', contents);
    std::string_view k = key;
    if (contents[0] == 's') {
      const char* v = nullptr;
      sd_bus_message_read(m, "s", &v);
      if (k == "label") e.label = v;
      if (k == "type") e.type = v;
    } else if (contents[0] == 'b') {
      int v = 0;
      sd_bus_message_read(m, "b", &v);
      if (k == "enabled") e.enabled = v != 0;
      if (k == "visible") e.visible = v != 0;
    } else if (contents[0] == 'i') {
      int32_t v = 0;
      sd_bus_message_read(m, "i", &v);
      if (k == "toggle-state") e.toggle_state = v;
    } else {
      // A value of another type still has to be consumed, since sd-bus refuses to leave a
      // container that has unread content.
      sd_bus_message_skip(m, contents);
    }
    sd_bus_message_exit_container(m);
    r = sd_bus_message_exit_container(m);
  }
  return sd_bus_message_exit_container(m);
}

// Writes the tree in preorder, a parent before its children: a root holding A and B, where B holds
// C, becomes root (depth 0), A (1), B (1), C (2). The tests rely on this order when they index the
// layout. Each child comes wrapped in a variant with the same structure as its parent, which is
// why the function can call itself.
void ReadNode(sd_bus_message* m, int depth, std::vector<Entry>& out) {
  sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  Entry e;
  e.depth = depth;
  sd_bus_message_read(m, "i", &e.id);
  ReadProperties(m, e);
  out.push_back(e);
  sd_bus_message_enter_container(m, 'a', "v");
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    ReadNode(m, depth + 1, out);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
}

class SniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, with the pointers below still null.
    if (!bus.Start()) GTEST_SKIP() << "dbus-daemon is not available";
    // The watcher comes before the item, so that its name is on the bus when the item looks for
    // somewhere to register.
    watcher = std::make_unique<Watcher>(bus.address());
    client = Connect(bus.address());
    ASSERT_NE(client, nullptr);
    tray = std::make_unique<Tray>(
        Actions{.open = [this] { Got("open"); },
                .toggle = [this] { Got("toggle"); },
                .select = [this](const std::string& n) { Got("select:" + n); },
                .quit = [this] { Got("quit"); }},
        BuildIcons());
    auto started = StartStatusNotifier(*tray, bus.address(), false);
    ASSERT_TRUE(started.ok()) << started.error().text();
    item = std::move(started).value();
  }
  void TearDown() override {
    item.reset();  // its bus thread calls into the tray
    tray.reset();
    // TearDown also runs after a skipped or failed SetUp, so the client may never have been
    // connected.
    if (client != nullptr) sd_bus_flush_close_unref(client);
    watcher.reset();
  }
  void Got(std::string what) {
    // The actions add to the list from the item's bus thread while the test polls it, so both
    // overloads take the lock and the reading one returns a copy.
    std::lock_guard lock(mu);
    got.push_back(std::move(what));
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }

  // Asks for the whole menu: parent 0 is the root, depth -1 sets no limit, and the empty name list
  // asks for every property. A failed call gives an empty list, which the polling callers take as
  // not ready yet.
  std::vector<Entry> Layout() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<Entry> out;
    int r = sd_bus_call_method(client, item->name().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                               "GetLayout", &err, &reply, "iias", 0, -1, 0);
    sd_bus_error_free(&err);
    if (r < 0) return out;
    uint32_t revision = 0;
    sd_bus_message_read(reply, "u", &revision);
    ReadNode(reply, 0, out);
    sd_bus_message_unref(reply);
    return out;
  }
  const Entry* Find(const std::vector<Entry>& l, int id) {
    for (const auto& e : l) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }
  // Gives an empty string when the property cannot be read. sd-bus allocates the value for the
  // caller, so it is copied and then freed.
  std::string ItemString(const char* property) {
    char* v = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_get_property_string(client, item->name().c_str(), "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", property, &err, &v);
    sd_bus_error_free(&err);
    std::string out = v != nullptr ? v : "";
    free(v);
    return out;
  }
  // (title, description) of the item's tooltip.
  std::pair<std::string, std::string> ToolTip() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::pair<std::string, std::string> out;
    if (sd_bus_get_property(client, item->name().c_str(), "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "ToolTip", &err, &reply,
                            "(sa(iiay)ss)") >= 0) {
      const char *title = nullptr, *text = nullptr;
      sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
      // The icon name and pixmaps come first in the structure and must be passed over to reach the
      // two texts.
      sd_bus_message_skip(reply, "sa(iiay)");
      sd_bus_message_read(reply, "ss", &title, &text);
      // Both pointers lead into the reply, so the texts are copied before it is released.
      out = {title, text};
      sd_bus_message_unref(reply);
    }
    sd_bus_error_free(&err);
    return out;
  }
  // The first pixel (A, R, G, B) at the centre of the largest icon pixmap.
  std::vector<uint8_t> IconCentre() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<uint8_t> out;
    if (sd_bus_get_property(client, item->name().c_str(), "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "IconPixmap", &err, &reply,
                            "a(iiay)") >= 0) {
      sd_bus_message_enter_container(reply, 'a', "(iiay)");
      while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        int32_t w = 0, h = 0;
        const void* data = nullptr;
        size_t n = 0;
        sd_bus_message_read(reply, "ii", &w, &h);
        sd_bus_message_read_array(reply, 'y', &data, &n);
        // Takes the 64-pixel pixmap, at row 32, column 8, which is byte (32 * 64 + 8) * 4 = 8224.
        // The length check keeps that offset inside the data. Without such a pixmap the result
        // stays empty, and the caller's check for 4 bytes fails.
        if (w == 64 && n == size_t(w * h * 4)) {
          // A point on the tile left of the shield.
          const auto* p = static_cast<const uint8_t*>(data) + (32 * w + 8) * 4;
          out.assign(p, p + 4);
        }
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_unref(reply);
    }
    sd_bus_error_free(&err);
    return out;
  }
  template <class F>
  bool Eventually(F f, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  ombrix::testing::SessionBus bus;
  std::unique_ptr<Watcher> watcher;
  sd_bus* client = nullptr;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<StatusNotifier> item;
  std::mutex mu;
  std::vector<std::string> got;
};

StatusPtr Signed(std::string state, std::vector<std::string> servers, std::string active = "",
                 std::string error = "") {
  ipc::Status s;
  s.signed_in = true;
  s.state = std::move(state);
  s.active = std::move(active);
  s.error = std::move(error);
  for (auto& n : servers) s.servers.push_back({n, std::nullopt, 0, ""});
  return std::make_shared<const ipc::Status>(std::move(s));
}

// The name starts with the regional indicators N and L, which are drawn as a flag. The menu is
// expected to spell them as the letters "NL" instead.
const std::string kNL = "\U0001F1F3\U0001F1F1 Нидерланды Raw";

TEST_F(SniTest, RegistersAndShowsEveryState) {
  ASSERT_TRUE(item->registered());
  EXPECT_EQ(watcher->registered(), item->name());
  EXPECT_EQ(ItemString("Title"), "Ombrix Connect");
  EXPECT_EQ(ItemString("Status"), "Active");

  struct Case {
    const char* name;
    StatusPtr status;
    base::Error offline;
  } cases[] = {
      {"no status yet", nullptr, {}},
      {"service stopped", nullptr, ipc::ErrNotRunning},
      {"signed out", std::make_shared<const ipc::Status>(), {}},
      {"connected", Signed("connected", {kNL, "b"}, kNL), {}},
      {"connecting", Signed("connecting", {kNL}), {}},
      {"disconnected with an error", Signed("disconnected", {kNL}, "", "Нет сети"), {}},
  };
  std::vector<uint8_t> grey_centre;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray->Update(c.status, c.offline);
    // The expected texts come from Describe itself, whose wording tray_test.cpp checks, so this
    // test is about what arrives over D-Bus.
    View want = Describe(c.status.get(), c.offline);
    // The layout's first item is the status line, the second the toggle, the third the
    // location submenu.
    ASSERT_TRUE(Eventually([&] {
      auto l = Layout();
      // Entry 0 is the root, so the visible lines start at 1, and more than 3 entries are needed
      // before l[3] may be read. Neighbouring cases have different status lines, so a match means
      // that the new state has arrived, not that the old one is still there.
      return l.size() > 3 && l[1].label == want.status;
    }));
    auto l = Layout();
    EXPECT_FALSE(l[1].enabled);
    EXPECT_EQ(l[2].label, want.toggle);
    EXPECT_EQ(l[2].enabled, want.can_toggle);
    EXPECT_EQ(l[3].label, "Локация");
    EXPECT_EQ(l[3].visible, want.servers);
    // The tooltip's first line becomes the title and the rest the description: an error text such
    // as "Нет сети" lands in the second part, and without a line break that part is empty.
    size_t nl = want.tooltip.find('\n');
    auto tip = ToolTip();
    EXPECT_EQ(tip.first, want.tooltip.substr(0, nl));
    EXPECT_EQ(tip.second, nl == std::string::npos ? "" : want.tooltip.substr(nl + 1));
    std::vector<uint8_t> centre = IconCentre();
    ASSERT_EQ(centre.size(), 4u);
    // The bytes are A, R, G, B, so index 1 is red and index 3 blue. A coloured tile has far more
    // blue than red, while a grey one has three equal channels.
    if (want.on) {
      // The teal tile.
      EXPECT_LT(centre[1], 40);
      EXPECT_GT(centre[3], centre[1] + 60);
    } else {
      EXPECT_EQ(centre[1], centre[2]);
      EXPECT_EQ(centre[2], centre[3]);
    }
  }
  // The server items of the last connected state stay, hidden where the list is shorter.
  auto l = Layout();
  std::vector<std::string> shown;
  for (const auto& e : l) {
    // Depth 2 selects the entries inside the location submenu. The item for "b", added in the
    // connected case, is dropped by the visibility test because the last status lists one server.
    if (e.depth == 2 && e.visible && e.type != "separator") shown.push_back(e.label);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"Лучшая локация", "NL  Нидерланды Raw"}));
}

TEST_F(SniTest, IdenticalUpdatesSendNoSignal) {
  tray->Update(Signed("disconnected", {kNL}), {});
  ASSERT_TRUE(Eventually([&] { return watcher->signals() > 0; }));
  // One update may send several signals, so the rest get time to arrive before the count is taken.
  std::this_thread::sleep_for(300ms);
  int before = watcher->signals();
  for (int i = 0; i < 5; ++i) tray->Update(Signed("disconnected", {kNL}), {});
  // The absence of a signal cannot be polled for, so a fixed wait gives an unwanted one time to
  // show up. The changed update afterwards proves that signals still get through.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(watcher->signals(), before);
  tray->Update(Signed("connected", {kNL}, kNL), {});
  EXPECT_TRUE(Eventually([&] { return watcher->signals() > before; }));
}

TEST_F(SniTest, ClicksReachTheActions) {
  tray->Update(Signed("disconnected", {kNL, "b"}), {});
  ASSERT_TRUE(Eventually([&] { return Layout().size() > 8; }));
  auto l = Layout();
  auto id_of = [&](const std::string& label) {
    for (const auto& e : l) {
      if (e.label == label) return e.id;
    }
    // A missing label gives -1, which the check in the loop reports together with the label.
    return -1;
  };
  sd_bus_error err = SD_BUS_ERROR_NULL;
  for (const char* label : {"Подключить", "b", "Лучшая локация", "Выйти"}) {
    int id = id_of(label);
    ASSERT_GE(id, 0) << label;
    // The variant argument takes two values, its type "s" and an empty string, and the last 0 is
    // the timestamp. The calls go out one after another, each waiting for its reply, so the
    // actions are expected in the same order.
    ASSERT_GE(sd_bus_call_method(client, item->name().c_str(), "/MenuBar",
                                 "com.canonical.dbusmenu", "Event", &err, nullptr, "isvu", id,
                                 "clicked", "s", "", 0),
              0)
        << label;
  }
  ASSERT_GE(sd_bus_call_method(client, item->name().c_str(), "/StatusNotifierItem",
                               "org.kde.StatusNotifierItem", "Activate", &err, nullptr, "ii", 0,
                               0),
            0);
  sd_bus_error_free(&err);
  // The actions are polled for, as a reply alone does not show that its action has run.
  EXPECT_TRUE(Eventually([&] { return Got().size() == 5; }));
  EXPECT_EQ(Got(), (std::vector<std::string>{"toggle", "select:b", "select:", "quit", "open"}));
}

}  // namespace
}  // namespace ombrix::tray
