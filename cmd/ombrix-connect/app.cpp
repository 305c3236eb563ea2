#include "app.h"

#include <atomic>
#include <thread>

#include "design/theme.h"

namespace ombrix::app {
namespace {

class WindowInvalidator final : public ui::Invalidator {
 public:
  explicit WindowInvalidator(gfx::Window& w) : w_(w) {}
  void Invalidate() override { w_.Invalidate(); }

 private:
  gfx::Window& w_;
};

}  // namespace

void Signals::Show() {
  std::lock_guard lock(mu_);
  show_ = true;
  cv_.notify_all();
}

void Signals::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

Signals::Got Signals::Wait() {
  static const bool never = false;
  return WaitUnless(never);
}

Signals::Got Signals::WaitUnless(const bool& done) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return show_ || quit_ || done; });
  if (quit_) {
    quit_ = false;
    return Got::kQuit;
  }
  if (show_) {
    show_ = false;
    return Got::kShow;
  }
  return Got::kDone;
}

void Signals::Finish(bool& done) {
  std::lock_guard lock(mu_);
  done = true;
  cv_.notify_all();
}

gfx::WindowOptions DefaultWindowOptions() {
  gfx::WindowOptions o;
  o.title = "Ombrix Connect";
  o.width = 1120;
  o.height = 780;
  o.min_width = 360;
  o.min_height = 520;
  return o;
}

base::Result<bool> RunWindow(ui::UI& ui, Signals& signals, const WindowHooks& hooks) {
  OMBRIX_ASSIGN_OR_RETURN(std::unique_ptr<gfx::Window> window, gfx::Window::Open(hooks.options));
  gfx::Window& w = *window;
  WindowInvalidator inv(w);
  ui.SetWindow(&inv);
  std::function<void()> unsubscribe = design::FollowSystem(w);
  std::atomic<bool> quitting{false};
  bool done = false;
  std::thread watcher([&] {
    for (;;) {
      switch (signals.WaitUnless(done)) {
        case Signals::Got::kShow:
          w.Raise();
          break;
        case Signals::Got::kQuit:
          quitting = true;
          w.Close();
          break;
        case Signals::Got::kDone:
          return;
      }
    }
  });
  gfx::Ops ops;
  base::Error err;
  for (;;) {
    gfx::WindowEvent e = w.NextEvent();
    if (auto* d = std::get_if<gfx::DestroyEvent>(&e)) {
      err = d->err;
      break;
    }
    auto& f = std::get<gfx::FrameEvent>(e);
    ops.Reset();
    ui.Layout(f.NewContext(ops));
    w.Frame(ops);
    if (hooks.after_frame) hooks.after_frame(w);
  }
  signals.Finish(done);
  watcher.join();
  unsubscribe();
  ui.SetWindow(nullptr);
  if (!err.ok()) return err;
  return quitting.load();
}

base::Error ManageWindows(ui::UI& ui, Signals& signals, const WindowHooks& hooks) {
  for (;;) {
    if (signals.Wait() == Signals::Got::kQuit) return {};
    OMBRIX_ASSIGN_OR_RETURN(bool quit, RunWindow(ui, signals, hooks));
    if (quit || !hooks.keep_running) return {};
  }
}

}  // namespace ombrix::app
