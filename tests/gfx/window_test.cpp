// Opens a real window on a private Xvfb display: it must react to a click and draw frames only
// when something asks for one.
#include "gfx/window.h"

#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "gfx/editor.h"
#include "gfx/widget.h"
#include "xvfb.h"

// SDL's connection to the session bus (for the input method and the screen saver) stays open
// until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace ombrix::gfx {
namespace {

using testing::Xvfb;

void PushMouse(Uint32 type, int x, int y) {
  SDL_Event e{};
  e.type = type;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  e.button.x = x;
  e.button.y = y;
  SDL_PushEvent(&e);
}

TEST(GfxWindow, ClicksAndDrawsOnlyWhenAsked) {
  Xvfb x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not available";
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);

  WindowOptions opts;
  opts.title = "gfx test";
  opts.width = 320;
  opts.height = 240;
  opts.min_width = 100;
  opts.min_height = 100;
  opts.scale = 1;
  auto opened = Window::Open(opts);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Window& w = **opened;

  Clickable button;
  Editor editor;
  int clicks = 0;
  int frames = 0;
  Ops ops;
  auto draw = [&](const FrameEvent& f) {
    ops.Reset();
    Context gtx = f.NewContext(ops);
    while (button.Clicked(gtx)) ++clicks;
    {
      Scope off = PushOffset(ops, Point{50, 50});
      button.Layout(gtx, [](const Context& g) {
        Fill(*g.ops, RectF{0, 0, 100, 60}, Rgb(0x3366cc));
        return Dimensions{{100, 60}, 0};
      });
    }
    {
      // An editor's input registration (its drawing needs no checking here).
      editor.Update(gtx);
      Scope area = PushArea(ops, RectF{0, 100, 200, 130});
      FocusInput(ops, &editor);
      if (editor.Focused(gtx)) TextInputArea(ops, &editor, RectF{0, 100, 2, 130});
    }
    w.Frame(ops);
    ++frames;
  };

  // The first frame arrives on its own (the window was just shown).
  auto next_frame = [&] {
    WindowEvent e = w.NextEvent();
    auto* f = std::get_if<FrameEvent>(&e);
    EXPECT_NE(f, nullptr) << "unexpected destroy";
    if (f != nullptr) {
      EXPECT_EQ(f->size, w.size());
      draw(*f);
    }
    return f != nullptr;
  };
  ASSERT_TRUE(next_frame());

  // A click on the button: the press and the release each reach a handler and give a frame.
  PushMouse(SDL_MOUSEBUTTONDOWN, 80, 70);
  PushMouse(SDL_MOUSEBUTTONUP, 80, 70);
  for (int i = 0; i < 4 && clicks == 0; ++i) ASSERT_TRUE(next_frame());
  EXPECT_EQ(clicks, 1);

  // Typed text reaches the focused editor, and the window asks SDL for text input while an
  // editor is focused.
  EXPECT_FALSE(SDL_IsTextInputActive());
  w.router().RequestFocus(&editor);
  w.Invalidate();
  ASSERT_TRUE(next_frame());
  EXPECT_TRUE(SDL_IsTextInputActive());
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  std::strcpy(text.text.text, "привет");
  SDL_PushEvent(&text);
  ASSERT_TRUE(next_frame());
  EXPECT_EQ(editor.Text(), "привет");
  // The clipboard is the system's.
  w.router().clipboard()->Write("из буфера");
  EXPECT_EQ(w.router().clipboard()->Read(), "из буфера");
  w.router().RequestFocus(nullptr);
  w.Invalidate();
  ASSERT_TRUE(next_frame());
  EXPECT_FALSE(SDL_IsTextInputActive());

  // Settle: window-manager events of the start may still be queued. An invalidation after
  // 300 ms ends the settling period with a frame.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Invalidate();
  });
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(250)) {
    ASSERT_TRUE(next_frame());
  }
  waker.join();

  // Idle: from now on nothing asks for a frame except the two invalidations below.
  int idle_start = frames;
  std::thread poker([&] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      w.Invalidate();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    w.Close();
  });
  bool destroyed = false;
  auto idle_t0 = std::chrono::steady_clock::now();
  while (!destroyed) {
    WindowEvent e = w.NextEvent();
    if (std::holds_alternative<DestroyEvent>(e)) {
      destroyed = true;
      EXPECT_TRUE(std::get<DestroyEvent>(e).err.ok());
    } else {
      draw(std::get<FrameEvent>(e));
    }
  }
  poker.join();
  EXPECT_GE(std::chrono::steady_clock::now() - idle_t0, std::chrono::milliseconds(700));
  EXPECT_EQ(frames - idle_start, 2) << "one frame per Invalidate, none while idle";
  EXPECT_EQ(w.frames(), uint64_t(frames));
}

}  // namespace
}  // namespace ombrix::gfx
