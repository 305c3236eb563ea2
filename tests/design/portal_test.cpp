// The Linux dark-mode reader against a fake desktop portal on a private session bus.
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
#include <string>
#include <thread>

#include "design/theme.h"
#include "design/theme/platform.h"
#include "design/theme/system_dark.h"

extern char** environ;

namespace ombrix::design::theme {
namespace {

namespace fs = std::filesystem;

// What the fake portal answers.
struct Portal {
  // The test thread writes these fields while the server thread's handlers read them, so they are
  // atomic and a test can change the answer without restarting the portal.
  std::atomic<uint32_t> scheme{0};
  std::atomic<bool> read_one{true};  // false: an old portal with only Read
  std::atomic<bool> stop{false};
};

// With read_one false the handler answers with the bus error for an unknown method. The caller
// gets that error although the method is in the vtable, so one object can play both the new and
// the old portal.
int ReadOne(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* p = static_cast<Portal*>(userdata);
  if (!p->read_one) {
    return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "no ReadOne here");
  }
  // The strings read with "s" belong to the message, so they are not freed here and are valid only
  // as long as m is.
  const char *ns = nullptr, *key = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &ns, &key); r < 0) return r;
  if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
    return sd_bus_error_set(error, "org.freedesktop.portal.error.NotFound", "no such setting");
  }
  // The reply is one variant that holds a uint32. For scheme 1 the caller opens a single variant
  // and finds 1.
  return sd_bus_reply_method_return(m, "v", "u", p->scheme.load());
}

// The older method wraps the number twice: a variant inside a variant, then the uint32. A reader
// that opens one layer as for ReadOne finds another variant instead of a number. The arguments are
// not looked at, so whatever key is asked for gets the scheme.
int Read(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Portal*>(userdata);
  return sd_bus_reply_method_return(m, "v", "v", "u", p->scheme.load());
}

// Both methods take two strings and return a variant. No entry has an offset, so the handlers
// receive the userdata pointer given at registration, the fixture's portal_.
const sd_bus_vtable kSettings[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadOne", "ss", "v", ReadOne, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Read", "ss", "v", Read, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Calls the reader on a new thread, so that it opens a new bus connection.
bool ReadOnFreshThread() {
  bool dark = false;
  // The join comes before the return, so the write to dark is complete and visible when it is
  // read, and the captured reference outlives the thread.
  std::thread([&] { dark = ReadSystemDark(); }).join();
  return dark;
}

// Gives each test its own bus daemon, socket folder and portal state. The bus runs from SetUp on,
// but a portal answers on it only after StartPortal, so a test can also look at a bus without one.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    char pattern[] = "/tmp/design-portal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string address = "unix:path=" + (dir_ / "bus").string();
    std::string listen = "--address=" + address;
    // With --nofork the daemon stays the direct child, so the pid from posix_spawn is the one that
    // TearDown signals and reaps. The list must end with a null pointer.
    const char* argv[] = {"dbus-daemon", "--session",    "--nofork",
                          "--nopidfile", listen.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;  // the daemon complains about its fd limit as non-root
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns the error number itself and does not report through errno, hence the
    // comparison with 0 below.
    int spawned = posix_spawn(&daemon_, "/usr/bin/dbus-daemon", &quiet, nullptr,
                              const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    // The old address is copied, because the pointer from getenv may become invalid with the
    // setenv that follows.
    const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old != nullptr) oldAddress_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The spawn returns before the daemon listens. The socket file shows that it has got that far;
    // 500 rounds of 10 ms give it about 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(dir_ / "bus"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(dir_ / "bus"));
  }

  void TearDown() override {
    // The server thread goes first: it uses portal_ and a connection to the daemon, so it is
    // joined while both still exist.
    StopPortal();
    // A pid of 0 means that no daemon was started. The check matters, since kill with pid 0 would
    // signal the whole process group, the test included.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      // Reaping leaves no zombie and makes sure the daemon has exited before its folder is
      // deleted.
      waitpid(daemon_, nullptr, 0);
    }
    if (oldAddress_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns once the name is owned on the bus, so a read made right afterwards finds the portal.
  // In ready, 0 means still starting, 1 serving and -1 failed.
  void StartPortal() {
    // The thread gets a reference to this local. It stores to ready once, and the function cannot
    // return before it has seen that store, so the reference is not used later.
    std::atomic<int> ready{0};
    server_ = std::thread([this, &ready] {
      sd_bus* bus = nullptr;
      sd_bus_slot* slot = nullptr;
      if (sd_bus_open_user(&bus) < 0 ||
          sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.portal.Settings", kSettings, &portal_) < 0 ||
          sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) {
        ready = -1;
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        return;
      }
      ready = 1;
      while (!portal_.stop) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // A result of 0 means nothing was pending. The wait is limited to 20,000 µs, so a stop
        // request is noticed within about 20 ms even on a quiet bus.
        if (r == 0) sd_bus_wait(bus, 20'000);
      }
      sd_bus_slot_unref(slot);
      sd_bus_flush_close_unref(bus);
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(ready, 1);
  }

  void StopPortal() {
    // The flag is not cleared again, so a fixture can serve one portal only. The joinable check
    // lets TearDown call this when no portal was started.
    portal_.stop = true;
    if (server_.joinable()) server_.join();
  }

  Portal portal_;

 private:
  fs::path dir_;
  pid_t daemon_ = 0;
  std::optional<std::string> oldAddress_;
  std::thread server_;
};

TEST_F(PortalTest, ColorSchemeOneIsDark) {
  StartPortal();
  struct Case {
    uint32_t scheme;
    bool read_one, dark;
  };
  // Only scheme 1 is dark; 0 and 2 both read as light. The last two cases turn ReadOne off, so the
  // right answer has to come through Read and its double variant.
  for (Case c : {Case{1, true, true}, Case{0, true, false}, Case{2, true, false},
                 Case{1, false, true}, Case{2, false, false}}) {
    portal_.scheme = c.scheme;
    portal_.read_one = c.read_one;
    EXPECT_EQ(ReadOnFreshThread(), c.dark) << c.scheme << (c.read_one ? " ReadOne" : " Read");
  }
}

TEST_F(PortalTest, KeepsConnectionBetweenReads) {
  StartPortal();
  bool first = false, second = false;
  // Both reads run on the same thread, unlike ReadOnFreshThread, which starts a new one per read.
  // The second must return the new value and not repeat the first.
  std::thread([&] {
    portal_.scheme = 1;
    first = ReadSystemDark();
    portal_.scheme = 2;
    second = ReadSystemDark();
  }).join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST_F(PortalTest, NoPortalOrNoBusIsLight) {
  EXPECT_FALSE(ReadOnFreshThread());  // bus without a portal
  // Now the address leads to no socket at all, so the connection itself fails. TearDown restores
  // the variable.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(ReadOnFreshThread());
}

// The whole path of the process-wide watch: the portal switches to dark, the window is asked
// for one frame within about two seconds, and a dynamic theme resolves to the dark scheme.
TEST_F(PortalTest, DynamicThemeFollowsThePortal) {
  // Set before the portal starts, so that the first answer is light and the later switch to 1 is a
  // real change.
  portal_.scheme = 2;
  StartPortal();
  static std::atomic<int> frames{0};  // static: a late callback must not outlive it
  Theme dynamic = NewTheme({"dynamic", "velor"});
  Theme light = NewTheme({"light", "velor"});
  EXPECT_FALSE(dynamic.colors.dark);
  std::function<void()> unsubscribe = FollowSystem([] { ++frames; });

  portal_.scheme = 1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (frames == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(SystemDark());
  // The width is the same 360 that NewTheme resolves for, so the changed system flag alone must
  // cause the new scheme.
  dynamic.Resolve(360);
  EXPECT_TRUE(dynamic.colors.dark);
  EXPECT_EQ(dynamic.elevation.Level(1)[0].alpha, 0.30f);
  // A fixed light mode must not change although the system is now dark.
  light.Resolve(360);
  EXPECT_FALSE(light.colors.dark);

  // Another poll of the same value tells nobody.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(frames, 1);
  unsubscribe();
}

}  // namespace
}  // namespace ombrix::design::theme
