// The window program's pieces between the entry and the UI: the show and quit signals, one
// window's life, and the window manager that opens windows on request while the program lives
// on in the tray.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "gfx/window.h"
#include "ui/ui.h"

namespace ombrix::app {

// Two one-slot signals: a signal already waiting absorbs another of its kind.
class Signals {
 public:
  enum class Got { kShow, kQuit, kDone };
  void Show();
  void Quit();
  // Waits for show or quit and takes it; quit wins when both wait.
  Got Wait();
  // The same, or kDone once `done` is set (through Finish).
  Got WaitUnless(const bool& done);
  // Sets a flag under the lock and wakes waiters.
  void Finish(bool& done);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool show_ = false;
  bool quit_ = false;
};

struct WindowHooks {
  // Called on the frame thread after each frame has been submitted (tests read the frame's
  // semantics and the window here).
  std::function<void(gfx::Window&)> after_frame;
  gfx::WindowOptions options;
  // A window the user closed leaves the program waiting for the next show signal (it lives on
  // in the tray); false: closing the window ends the program.
  bool keep_running = true;
};

// The window options of the program: title, size and minimum size.
gfx::WindowOptions DefaultWindowOptions();

// Opens one window and runs its frame loop until it closes. Returns whether it closed because
// of a quit signal, or the toolkit's failure.
base::Result<bool> RunWindow(ui::UI& ui, Signals& signals, const WindowHooks& hooks);

// Waits for signals: show opens a window, quit (or a window closed by quit) returns. A window
// the user closed leaves the program waiting. A toolkit failure is returned.
base::Error ManageWindows(ui::UI& ui, Signals& signals, const WindowHooks& hooks);

}  // namespace ombrix::app
