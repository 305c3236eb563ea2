// Ombrix Connect: the window program. One instance per user; the window comes and goes while
// the program stays in the tray. With -shot it draws one frame of a demo scenario into a PNG.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "base/flags.h"
#include "design/theme/theme.h"
#include "ipc/client.h"
#include "ombrix/build_settings.h"
#include "tray/sni.h"
#include "tray/tray.h"
#include "ui/demo.h"
#include "ui/osutil.h"
#include "ui/ui.h"

namespace ombrix::app {
namespace {

struct Options {
  std::string shot, demo = "connected", theme, w = "1120", h = "780", scale = "1";
  bool hidden = false;
};

template <class T>
bool ParseNumber(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

int Shot(const Options& o) {
  ui::ShotOptions shot;
  shot.path = o.shot;
  shot.scenario = o.demo;
  if (!ParseNumber(o.w, shot.width) || !ParseNumber(o.h, shot.height) || shot.width <= 0 ||
      shot.height <= 0 || !ParseNumber(o.scale, shot.scale) || !(shot.scale > 0)) {
    std::fprintf(stderr, "ombrix-connect: -w and -h take whole pixels, -scale a positive number\n");
    return 2;
  }
  ui::UI ui(nullptr, nullptr, settings::kVersion);
  ui.start_service = ui::osutil::StartService;
  ui.tray = true;
  if (!o.theme.empty()) {
    ui.theme() = design::NewTheme(design::theme::Parse(o.theme));
    ui.theme().lang = "ru";
  }
  base::Error err = ui::Screenshot(ui, shot);
  if (!err.ok()) {
    std::fprintf(stderr, "ombrix-connect: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

int Run(const Options& o) {
  // The toolkit's application identifier: the window class the desktop matches to the
  // program's desktop entry.
  setenv("SDL_VIDEO_X11_WMCLASS", "ombrix-connect", 0);
  setenv("SDL_VIDEO_WAYLAND_WMCLASS", "ombrix-connect", 0);
  Signals signals;
  if (!ui::osutil::Single(ui::osutil::InstanceName(), [&signals] { signals.Show(); })) return 0;
  ui::UI ui(ui::ClientBackend(ipc::NewClient()), nullptr, settings::kVersion);
  ui.open_url = ui::osutil::OpenURL;
  ui.start_service = ui::osutil::StartService;
  tray::Tray tray(
      {.open = [&signals] { signals.Show(); },
       .toggle = [&ui] { ui.Toggle(); },
       .select = [&ui](const std::string& name) { ui.Select(name); },
       .quit = [&signals] { signals.Quit(); }},
      tray::BuildIcons());
  auto notifier = tray::StartStatusNotifier(tray, "");
  // Without a tray host nothing could bring a closed or hidden window back: the window always
  // opens then, and closing it ends the program.
  bool in_tray = notifier.ok() && (*notifier)->registered();
  if (!notifier.ok()) {
    std::fprintf(stderr, "ombrix-connect: no tray icon: %s\n", notifier.error().text().c_str());
  } else {
    ui.on_status = [&tray](const ui::StatusPtr& s, const base::Error& e) { tray.Update(s, e); };
  }
  ui.tray = in_tray;
  std::thread([&ui] { ui.Watch(base::Context::Background()); }).detach();
  if (!o.hidden || !in_tray) signals.Show();
  base::Error err = ManageWindows(
      ui, signals,
      {.after_frame = nullptr, .options = DefaultWindowOptions(), .keep_running = in_tray});
  if (!err.ok()) {
    std::fprintf(stderr, "ombrix-connect: %s\n", err.text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // The poll task never ends; the service and its connection are left as they are.
  std::fflush(stdout);
  std::_Exit(0);
}

int Main(int argc, char** argv) {
  Options o;
  base::FlagSet flags("ombrix-connect");
  flags.String("shot", &o.shot, "render one frame to this PNG and exit (no service needed)");
  flags.String("demo", &o.demo,
               "for -shot: signed-out, login, connected, error, offline, settings, routing, "
               "rule, update, updating, live (the running service)");
  flags.String("theme", &o.theme, "for -shot: theme as in the ob_theme cookie");
  flags.String("w", &o.w, "shot width, px");
  flags.String("h", &o.h, "shot height, px");
  flags.String("scale", &o.scale, "shot pixels per dp");
  flags.Bool("hidden", &o.hidden, "start in the tray, without the window (autostart at login)");
  auto rest = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!rest.ok()) {
    std::fprintf(stderr, "%s\nUsage of ombrix-connect:\n%s", rest.error().text().c_str(),
                 flags.Defaults().c_str());
    return 2;
  }
  if (!rest->empty()) {
    std::fprintf(stderr, "ombrix-connect: unexpected argument %s\n", rest->front().c_str());
    return 2;
  }
  if (!o.shot.empty()) return Shot(o);
  return Run(o);
}

}  // namespace
}  // namespace ombrix::app

int main(int argc, char** argv) { return ombrix::app::Main(argc, argv); }
