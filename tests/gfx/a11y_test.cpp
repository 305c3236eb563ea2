// The accessibility bridge on a private D-Bus: a stand-in for the desktop's accessibility bus
// service and registry answers the bridge's discovery and registration, and a client reads the
// published tree and acts on it as a screen reader does.
#include "gfx/a11y.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gfx/editor.h"
#include "gfx/widget.h"

extern char** environ;

namespace ombrix::gfx {
namespace {

namespace fs = std::filesystem;

// Role numbers as they travel over D-Bus, compared with the replies to GetRole.
constexpr uint32_t kRolePushButton = 43, kRoleToggleButton = 62, kRoleEntry = 79, kRoleFrame = 23;
// Bit positions in the 64-bit state set, not masks: 12 is tested as 1 << 12.
constexpr int kStateChecked = 4, kStateFocused = 12;

// The session bus of the test, with org.a11y.Bus (naming this same bus as the accessibility
// bus) and a registry that records the applications embedded in it.
class PrivateBus {
 public:
  // Returns false if the daemon cannot be run or the services cannot be registered, and the test
  // is then skipped. The steps depend on each other: the daemon creates the socket, the
  // environment variable leads sd-bus to it, and only then can the server thread connect.
  bool Start() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return false;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/gfx-a11y-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir_ = pattern;
    address_ = "unix:path=" + (dir_ / "bus").string();
    std::string listen = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session",    "--nofork",
                          "--nopidfile", listen.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawn(&daemon_, "/usr/bin/dbus-daemon", &quiet, nullptr,
                              const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return false;
    // The spawn returns before the daemon listens, so this waits for its socket, at most 500 * 10
    // ms = 5 s. If it never appears, Serve fails to connect and reports -1.
    for (int i = 0; i < 500 && !fs::exists(dir_ / "bus"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // Serve gets a reference to this local. That holds because Start does not return until the
    // value is set, and Serve does not touch it afterwards.
    std::atomic<int> ready{0};
    server_ = std::thread([this, &ready] { Serve(ready); });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ready > 0;
  }
  // The server thread is joined before the daemon is stopped, so it closes its connection while
  // the bus still runs. A Start that failed half-way is also cleaned up here, hence the checks for
  // a joinable thread and a real pid.
  ~PrivateBus() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      // Reaps the child, so that no zombie stays behind and the daemon is gone before its
      // directory is removed.
      waitpid(daemon_, nullptr, 0);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string embedded() {
    std::lock_guard lock(mu_);
    return embedded_;
  }

 private:
  static int GetAddress(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "s", static_cast<PrivateBus*>(userdata)->address_.c_str());
  }
  // Runs on the server thread. The strings read belong to the message, so they are copied, joined
  // as bus name plus object path; a bus name has no slash, so the test can split them at the first
  // one.
  static int Embed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* path = nullptr;
    int r = sd_bus_message_read(m, "(so)", &name, &path);
    if (r < 0) return r;
    auto* self = static_cast<PrivateBus*>(userdata);
    {
      std::lock_guard lock(self->mu_);
      self->embedded_ = std::string(name) + path;
    }
    return sd_bus_reply_method_return(m, "(so)", "org.a11y.atspi.Registry",
                                      "/org/a11y/atspi/accessible/root");
  }
  // The connection is opened, used and closed on this one thread, because an sd-bus connection
  // must not be shared between threads without locking. The vtables are static since sd-bus keeps
  // pointers to them.
  void Serve(std::atomic<int>& ready) {
    static const sd_bus_vtable kBus[] = {SD_BUS_VTABLE_START(0),
                                         SD_BUS_METHOD("GetAddress", "", "s", GetAddress, 0),
                                         SD_BUS_VTABLE_END};
    static const sd_bus_vtable kSocket[] = {SD_BUS_VTABLE_START(0),
                                            SD_BUS_METHOD("Embed", "(so)", "(so)", Embed, 0),
                                            SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    sd_bus_slot* a = nullptr;
    sd_bus_slot* b = nullptr;
    // The objects are added before the names are requested, so whoever finds a name also finds its
    // object. The first failure stops the chain.
    bool ok = sd_bus_open_user(&bus) >= 0 &&
              sd_bus_add_object_vtable(bus, &a, "/org/a11y/bus", "org.a11y.Bus", kBus, this) >= 0 &&
              sd_bus_add_object_vtable(bus, &b, "/org/a11y/atspi/accessible/root",
                                       "org.a11y.atspi.Socket", kSocket, this) >= 0 &&
              sd_bus_request_name(bus, "org.a11y.Bus", 0) >= 0 &&
              sd_bus_request_name(bus, "org.a11y.atspi.Registry", 0) >= 0;
    // Set only after both names are owned, so a bridge connected after Start finds the services at
    // once.
    ready = ok ? 1 : -1;
    while (ok && !stop_) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      // A positive result means there may be more to process, so the loop waits only on 0. The
      // wait is capped at 20,000 microseconds so that stop_ is noticed within about 20 ms on an
      // idle bus.
      if (r == 0) sd_bus_wait(bus, 20'000);
    }
    // After a failed setup these may still be null, which the unref calls accept.
    sd_bus_slot_unref(a);
    sd_bus_slot_unref(b);
    sd_bus_flush_close_unref(bus);
  }

  fs::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  std::thread server_;
  std::atomic<bool> stop_{false};
  // Guards embedded_, which the server thread writes and the test thread reads.
  std::mutex mu_;
  std::string embedded_;
};

// A screen reader's view: calls on the bridge's objects.
class Reader {
 public:
  // Opens a connection of its own, apart from the bridge's, so every call really crosses the bus.
  // The peer is the bus name all calls go to.
  explicit Reader(std::string peer) : peer_(std::move(peer)) {
    if (sd_bus_open_user(&bus_) < 0) bus_ = nullptr;
  }
  ~Reader() { sd_bus_flush_close_unref(bus_); }
  bool ok() const { return bus_ != nullptr; }

  // Gives the object paths of the children in the order of the reply, or an empty list if the call
  // fails. The names in the pairs are dropped, as calls always go to the one peer.
  std::vector<std::string> Children(const std::string& path) {
    std::vector<std::string> out;
    sd_bus_message* reply = Call(path, "org.a11y.atspi.Accessible", "GetChildren", "");
    if (reply == nullptr) return out;
    if (sd_bus_message_enter_container(reply, 'a', "(so)") >= 0) {
      const char* name = nullptr;
      const char* child = nullptr;
      while (sd_bus_message_read(reply, "(so)", &name, &child) > 0) out.push_back(child);
      (void)sd_bus_message_exit_container(reply);
    }
    // The strings read above point into the reply, so it is released only after they are copied.
    sd_bus_message_unref(reply);
    return out;
  }
  std::string Name(const std::string& path) {
    char* s = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    std::string out;
    if (sd_bus_get_property_string(bus_, peer_.c_str(), path.c_str(), "org.a11y.atspi.Accessible",
                                   "Name", &err, &s) >= 0) {
      out = s;
    }
    // Unlike strings read from a message, this one is allocated for the caller; it stays null when
    // the call fails.
    free(s);
    sd_bus_error_free(&err);
    return out;
  }
  uint32_t Role(const std::string& path) {
    uint32_t role = 0;
    sd_bus_message* reply = Call(path, "org.a11y.atspi.Accessible", "GetRole", "");
    if (reply != nullptr) (void)sd_bus_message_read(reply, "u", &role);
    sd_bus_message_unref(reply);
    return role;
  }
  // The state set arrives as two 32-bit words, low word first, so bit 0 of the second word becomes
  // bit 32 here.
  uint64_t State(const std::string& path) {
    uint32_t lo = 0, hi = 0;
    sd_bus_message* reply = Call(path, "org.a11y.atspi.Accessible", "GetState", "");
    if (reply != nullptr) (void)sd_bus_message_read(reply, "au", 2, &lo, &hi);
    sd_bus_message_unref(reply);
    return uint64_t(hi) << 32 | lo;
  }
  std::string Text(const std::string& path) {
    const char* s = nullptr;
    std::string out;
    // From offset 0 to -1, which stands for the end of the text.
    sd_bus_message* reply = Call(path, "org.a11y.atspi.Text", "GetText", "ii", 0, -1);
    if (reply != nullptr && sd_bus_message_read(reply, "s", &s) >= 0) out = s;
    sd_bus_message_unref(reply);
    return out;
  }
  // DoAction takes an action index, here 0 for the first, while the other method used takes no
  // arguments. False means either that the peer refused or that the call failed.
  bool Invoke(const std::string& path, const char* iface, const char* method) {
    int b = 0;
    sd_bus_message* reply = std::string(method) == "DoAction" ? Call(path, iface, method, "i", 0)
                                                              : Call(path, iface, method, "");
    if (reply != nullptr) (void)sd_bus_message_read(reply, "b", &b);
    sd_bus_message_unref(reply);
    return b != 0;
  }

 private:
  // The arguments go through C varargs, so their C++ types must match the type string exactly:
  // "ii" needs two ints. The caller owns the reply and must unref it; a failed call gives null.
  template <class... Args>
  sd_bus_message* Call(const std::string& path, const char* iface, const char* method,
                       const char* types, Args... args) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, peer_.c_str(), path.c_str(), iface, method, &err, &reply,
                               types, args...);
    sd_bus_error_free(&err);
    return r < 0 ? nullptr : reply;
  }
  sd_bus* bus_ = nullptr;
  std::string peer_;
};

TEST(GfxAccessibility, ScreenReaderReadsAndActivatesTheTree) {
  // Declared first so that it is destroyed last, after the reader and the bridge have left the
  // bus.
  PrivateBus bus;
  if (!bus.Start()) GTEST_SKIP() << "no dbus-daemon";
  auto face = LoadFont({"Sans", 400}, OMBRIX_TEST_FONT);
  ASSERT_TRUE(face.ok()) << face.error().text();
  Shaper shaper({*face});

  Clickable button;
  Bool autostart;
  autostart.value = true;
  Editor domain;
  domain.single_line = true;
  domain.accessible_label = "Domain";
  domain.SetText("пример.рф");
  Router router;
  Ops ops;
  int clicks = 0;
  // One frame of a small window: a button, a switch at y 50 and an editor at y 100. Clicks are
  // counted before the layout, so one delivered by router.Frame at the end is seen in the next
  // frame.
  auto frame = [&] {
    ops.Reset();
    Context gtx;
    gtx.constraints = Constraints::Loose({400, 300});
    gtx.ops = &ops;
    gtx.source = Source(&router);
    while (button.Clicked(gtx)) ++clicks;
    AreaOptions b;
    b.semantic.role = Role::kButton;
    b.semantic.label = "Connect";
    button.Layout(
        gtx,
        [](const Context&) {
          return Dimensions{{100, 40}, 0};
        },
        b);
    {
      Scope at = PushOffset(ops, Point{0, 50});
      AreaOptions s;
      s.semantic.role = Role::kSwitch;
      s.semantic.label = "Autostart";
      autostart.Layout(
          gtx,
          [](const Context&) {
            return Dimensions{{52, 32}, 0};
          },
          s);
    }
    {
      Scope at = PushOffset(ops, Point{0, 100});
      domain.Layout(gtx.WithConstraints({{200, 0}, {200, 100}}), shaper, {"Sans", 400}, 16, Rgb(0),
                    Rgba(0x0000ff40));
    }
    router.Frame(ops);
  };
  frame();

  // Atomic because the callback may run off this thread, which is blocked inside the reader's call
  // while the bridge answers it.
  std::atomic<int> wakes{0};
  auto bridge = ConnectAccessibility("", "Ombrix Connect", [&] { ++wakes; });
  ASSERT_TRUE(bridge.ok()) << bridge.error().text();
  Accessibility& a11y = **bridge;
  EXPECT_TRUE(a11y.registration().ok()) << a11y.registration().text();
  a11y.Publish("Main window", router.semantics());
  std::string embedded = bus.embedded();
  ASSERT_FALSE(embedded.empty()) << "the application registered itself";
  std::string peer = embedded.substr(0, embedded.find('/'));
  EXPECT_EQ(embedded.substr(peer.size()), "/org/a11y/atspi/accessible/root");

  Reader reader(peer);
  ASSERT_TRUE(reader.ok());
  auto top = reader.Children("/org/a11y/atspi/accessible/root");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(reader.Role(top[0]), kRoleFrame);
  EXPECT_EQ(reader.Name(top[0]), "Main window");
  auto nodes = reader.Children(top[0]);
  // The nodes follow the layout order: button, switch, editor.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(reader.Role(nodes[0]), kRolePushButton);
  EXPECT_EQ(reader.Name(nodes[0]), "Connect");
  EXPECT_EQ(reader.Role(nodes[1]), kRoleToggleButton);
  EXPECT_NE(reader.State(nodes[1]) & (uint64_t(1) << kStateChecked), 0u) << "checked";
  EXPECT_EQ(reader.Role(nodes[2]), kRoleEntry);
  EXPECT_EQ(reader.Name(nodes[2]), "Domain");
  EXPECT_EQ(reader.Text(nodes[2]), "пример.рф");
  EXPECT_FALSE(reader.Invoke(nodes[2], "org.a11y.atspi.Action", "DoAction"))
      << "an editor has no click action";

  // Activating the button reaches it as a click in the next frame.
  EXPECT_TRUE(reader.Invoke(nodes[0], "org.a11y.atspi.Action", "DoAction"));
  EXPECT_GE(wakes.load(), 1) << "the window is asked for a frame";
  // The bridge only queues what the reader asks for; the router changes here, on the thread that
  // draws the frames.
  ApplyRequests(router, a11y.TakeRequests());
  frame();
  frame();
  EXPECT_EQ(clicks, 1);

  // Focusing the editor from the reader moves the keyboard focus, and the state follows.
  EXPECT_TRUE(reader.Invoke(nodes[2], "org.a11y.atspi.Component", "GrabFocus"));
  ApplyRequests(router, a11y.TakeRequests());
  frame();
  EXPECT_EQ(router.focused(), &domain);
  // The reader sees the last published tree, so the new focus shows only after this call. The
  // paths in nodes come from the first publication and must still name the same widgets.
  a11y.Publish("Main window", router.semantics());
  EXPECT_NE(reader.State(nodes[2]) & (uint64_t(1) << kStateFocused), 0u);

  // A toggled switch reads unchecked after the next frame is published.
  autostart.value = false;
  frame();
  a11y.Publish("Main window", router.semantics());
  EXPECT_EQ(reader.State(nodes[1]) & (uint64_t(1) << kStateChecked), 0u);
}

}  // namespace
}  // namespace ombrix::gfx
