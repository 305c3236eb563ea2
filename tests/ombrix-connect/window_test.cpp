// The program's window on a private Xvfb display, against a fake service: it opens to the
// no-service screen, follows the service when it starts, stays idle while nothing changes, and
// the quit signal ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app.h"
#include "fake_backend.h"
#include "ipc/client.h"
#include "xvfb.h"

// SDL's connection to the session bus stays open until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace ombrix::app {
namespace {

using namespace std::chrono_literals;

// What the window drew last, read on the test's thread.
class Seen {
 public:
  void Take(gfx::Window& w) {
    std::lock_guard lock(mu_);
    labels_.clear();
    for (const auto& n : w.router().semantics()) labels_.push_back(n.semantic.label);
    frames_ = w.frames();
    if (first_ == std::chrono::steady_clock::time_point()) first_ = std::chrono::steady_clock::now();
  }
  bool Has(const std::string& label) {
    std::lock_guard lock(mu_);
    return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
  }
  bool WaitFor(const std::string& label, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!Has(label)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  uint64_t frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::chrono::steady_clock::time_point first() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> labels_;
  uint64_t frames_ = 0;
  std::chrono::steady_clock::time_point first_;
};

TEST(Window, FollowsTheServiceAndEndsOnQuit) {
  gfx::testing::Xvfb x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);

  auto b = std::make_shared<ui::testing::FakeBackend>();
  b->Fail(ipc::ErrNotRunning);
  ui::UI ui(b, nullptr, "v0.5.2");
  ui.start_service = [](const base::Context&) { return base::Error(); };
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread poll([&, ctx = ctx] { ui.Watch(ctx); });

  Seen seen;
  WindowHooks hooks{.after_frame = [&](gfx::Window& w) { seen.Take(w); },
                    .options = DefaultWindowOptions(),
                    .keep_running = true};
  hooks.options.scale = 1;
  hooks.options.accessibility = false;
  Signals signals;
  auto opened = std::chrono::steady_clock::now();
  // The window runs on this thread, as in the program; the checks on one of their own, which
  // ends with the quit signal whatever happens.
  std::thread checks([&] {
    signals.Show();
    [&] {
      ASSERT_TRUE(seen.WaitFor("Запустить службу"));
      std::printf("first frame after %lld ms\n",
                  (long long)std::chrono::duration_cast<std::chrono::milliseconds>(seen.first() -
                                                                                   opened)
                      .count());
      b->Publish([] {
        ipc::Status s;
        s.signed_in = true;
        s.state = "disconnected";
        return s;
      }());
      ASSERT_TRUE(seen.WaitFor("Главная")) << "the window follows the service without a restart";
      EXPECT_TRUE(seen.Has("Подключить"));

      // Nothing changes: the window draws nothing (the poll waits in its long poll).
      std::this_thread::sleep_for(500ms);
      uint64_t before = seen.frames();
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(seen.frames(), before);
      // A second show only raises the open window.
      signals.Show();
    }();
    signals.Quit();
  });
  base::Error err = ManageWindows(ui, signals, hooks);
  checks.join();
  EXPECT_TRUE(err.ok()) << err.text();
  cancel();
  poll.join();
}

}  // namespace
}  // namespace ombrix::app
