// A settled gallery window on a private Xvfb display draws nothing for three seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gfx/window.h"
#include "pages.h"
#include "xvfb.h"

// SDL's connection to the session bus stays open until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace ombrix::gallery {
namespace {

TEST(GalleryWindow, SettledPagesDrawNothingForThreeSeconds) {
  gfx::testing::Xvfb x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);

  gfx::WindowOptions opts;
  opts.title = "gallery test";
  opts.scale = 1;
  auto opened = gfx::Window::Open(opts);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  gfx::Window& w = **opened;

  // The densest settled pages: every button state, and a dialog with its entry animation.
  for (const char* name : {"buttons", "dialog"}) {
    SCOPED_TRACE(name);
    const Page* page = FindPage(name);
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(page->animated);
    design::Theme th = design::NewTheme({"light", "velor"});
    GalleryState st;
    gfx::Ops ops;
    std::atomic<uint64_t> settled{0}, after{0};
    std::thread watch([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // entry animations end
      settled = w.frames();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      after = w.frames();
      w.Invalidate();  // one last frame wakes the loop below
    });
    w.Invalidate();
    uint64_t drawn = 0;
    for (;;) {
      gfx::WindowEvent e = w.NextEvent();
      auto* f = std::get_if<gfx::FrameEvent>(&e);
      ASSERT_NE(f, nullptr) << "the window closed";
      ops.Reset();
      DrawFrame(*page, th, st, f->NewContext(ops));
      w.Frame(ops);
      ++drawn;
      if (after != 0) break;
    }
    watch.join();
    EXPECT_GT(settled.load(), 0u);
    EXPECT_EQ(after.load(), settled.load()) << "frames drawn while idle";
    EXPECT_LT(drawn, 200u) << "the entry animations took a bounded number of frames";
  }
  w.Close();
  for (;;) {
    if (std::holds_alternative<gfx::DestroyEvent>(w.NextEvent())) break;
  }
}

}  // namespace
}  // namespace ombrix::gallery
