// A top-level window on SDL2, drawn with cairo. The thread that opens the window owns it and
// runs its loop: NextEvent blocks (no CPU while idle) until a frame is due or the window is
// destroyed. A frame is due after Invalidate (from any thread), after input that reached a
// handler, after a resize or expose, or when a redraw requested by the last frame's Ops falls
// due.
//
//   auto w = Window::Open({.title = "Ombrix Connect"});
//   for (;;) {
//     auto e = (*w)->NextEvent();
//     if (auto* d = std::get_if<DestroyEvent>(&e)) return d->err;
//     auto& f = std::get<FrameEvent>(e);
//     ops.Reset();
//     Context gtx = f.NewContext(ops);
//     ...layout...
//     (*w)->Frame(ops);
//   }
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/result.h"
#include "gfx/context.h"

namespace ombrix::gfx {

struct WindowOptions {
  std::string title;
  float width = 1120, height = 780;         // dp
  float min_width = 360, min_height = 520;  // dp
  // Pixels per dp; 0 = from the display's DPI (96 DPI = 1). OMBRIX_SCALE overrides it.
  float scale = 0;
  std::string locale;  // empty = from the environment (LANG), as BCP 47
  // Publish each frame's semantics to the desktop's screen readers (AT-SPI2).
  bool accessibility = true;
};

struct FrameEvent {
  Size size;  // pixels
  Metric metric;
  Time now;
  std::string_view locale;
  Router* router = nullptr;

  // The layout context of this frame: exact constraints of the window size.
  Context NewContext(Ops& ops) const;
};

struct DestroyEvent {
  base::Error err;  // why the window closed; success when the user closed it
};

using WindowEvent = std::variant<FrameEvent, DestroyEvent>;

class Window {
 public:
  static base::Result<std::unique_ptr<Window>> Open(const WindowOptions& opts);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowEvent NextEvent();
  // Draws and presents the frame's Ops, and hands its input areas to the router.
  void Frame(const Ops& ops);

  // Asks for a frame; safe from any thread while the Window exists (stop such threads, or
  // unsubscribe their callbacks, before destroying it).
  void Invalidate();
  // Asks the window to close (a DestroyEvent follows); safe from any thread likewise.
  void Close();
  // Asks the window manager to show the window in front; safe from any thread likewise.
  void Raise();

  Router& router();
  Size size() const;
  // Frames drawn so far.
  uint64_t frames() const;
  // Why the frames are not published to assistive tools (success when they are, or when the
  // options turned publishing off).
  base::Error accessibility_status() const;

 private:
  Window();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::gfx
