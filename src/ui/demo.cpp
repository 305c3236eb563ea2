/*
 * Renders the window to a PNG without opening one, from made-up or live status. DemoStatus builds
 * the record for a named scenario by starting from a signed-in, disconnected base and layering
 * changes on it. Screenshot hands that record to the UI, picks the page, draws off screen and
 * writes the image. Sample times are offsets from a given now, so the same now gives the same
 * record.
 */
#include "ui/demo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "gfx/router.h"
#include "gfx/surface.h"
#include "ipc/client.h"

namespace ombrix::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// These are 64-bit because sums such as 200 * kGiB, 214748364800 bytes, do not fit in 32 bits.
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// The cast fixes the resolution at nanoseconds, whatever period the system clock uses.
base::Time At(Clock::time_point t) {
  return base::Time::Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// The common starting point: signed in, disconnected, with four servers whose alive has no value
// yet.
ipc::Status Base(Clock::time_point now, const std::string& version) {
  ipc::Status s;
  s.version = 1;
  s.daemon_version = version;
  s.core_version = "26.3.27";
  s.signed_in = true;
  s.email = "anna@example.com";
  ipc::Access a;
  a.active = true;
  a.plan = "Стандарт";
  a.expires_at = At(now + 96h);
  a.traffic_used = 15 * kGiB;
  a.traffic_limit = 200 * kGiB;
  a.device_limit = 5;
  a.devices = 3;
  s.access = a;
  s.device = ipc::Device{"d", "Рабочий ноутбук", true};
  for (const char* name : {"🇳🇱 Нидерланды Raw", "🇳🇱 Нидерланды Vision 2", "🇳🇱 Нидерланды gRPC",
                           "🇳🇱 Нидерланды XHTTP"}) {
    s.servers.push_back({name, std::nullopt, 0, ""});
  }
  s.state = "disconnected";
  s.refreshed = At(now - 20min);
  return s;
}

void Connected(ipc::Status& s, Clock::time_point now) {
  s.state = "connected";
  s.active = "🇳🇱 Нидерланды XHTTP";
  s.connected_at = At(now - 83min);
  s.up = 48 * kMiB;
  s.down = 912 * kMiB;
  // Indexed by server position, so it needs an entry for every server Base adds, now four. The
  // active server is the last one and gets 271, the lowest delay.
  const int64_t delays[] = {278, 297, 350, 271};
  for (size_t i = 0; i < s.servers.size(); ++i) {
    s.servers[i].alive = true;
    s.servers[i].delay = delays[i];
  }
}

// Sets the connected state itself and leaves traffic and server delays alone, so the servers still
// have no alive value.
void WithUpdate(ipc::Status& s, Clock::time_point now) {
  s.state = "connected";
  s.active = "🇳🇱 Нидерланды XHTTP";
  s.connected_at = At(now - 83min);
  ipc::Update u;
  u.version = "0.4.0";
  u.changelog =
      "- Обновления из каталога прямо в приложении.\n- Исправлена загрузка категорий сайтов.";
  u.installable = true;
  u.page_url = "https://ombrix.net/connect/0.4.0";
  s.update = u;
}

void WithRouting(ipc::Status& s, Clock::time_point now) {
  // Each rule gives a kind, its values and an action; together they cover direct, block and proxy.
  s.routing.rules = {
      {"domain",
       {"domain:gosuslugi.ru", "domain:sberbank.com", "domain:ozon.ru", "domain:avito.ru"},
       "direct"},
      {"process", {"steam", "qbittorrent"}, "direct"},
      {"ip", {"203.0.113.0/24"}, "block"},
      {"category", {"youtube", "google"}, "proxy"},
  };
  s.geosite = ipc::Geosite{"202610180000", At(now - 3h), 1342};
}

// Records drawing into an off-screen surface with a router of its own, so animations ask for
// frames as they would in a window.
base::Error Draw(UI& ui, const ShotOptions& o, gfx::Surface& surface) {
  // The router outlives the loop, so what one frame registers is there for the next.
  gfx::Router router;
  gfx::Ops ops;
  // Time moves on a second per pass: o.now, then one and two seconds later. Reset drops the
  // earlier recordings, so the surface receives only the third frame, when animations have had
  // time to advance.
  for (int i = 0; i < 3; ++i) {
    ops.Reset();
    gfx::Context gtx;
    gtx.constraints = gfx::Constraints::Exact({o.width, o.height});
    gtx.metric = {o.scale, o.scale};
    gtx.now = o.now + std::chrono::seconds(i);
    gtx.locale = "ru-RU";
    gtx.ops = &ops;
    gtx.source = gfx::Source(&router);
    ui.Layout(gtx);
    router.Frame(ops);
  }
  surface.Clear();
  surface.Render(ops);
  return surface.status();
}

}  // namespace

// Several names share a record and differ only in the page Screenshot opens, such as "connected"
// and "settings". An unknown name gets the plain disconnected base.
Demo DemoStatus(const std::string& name, Clock::time_point now, const std::string& version) {
  if (name == "offline") {
    // No status at all, only an error that keeps ErrNotRunning as its cause beneath the longer
    // text.
    return {nullptr, base::Error::WithCause(
                         ipc::ErrNotRunning.text() +
                             " (dial unix /run/ombrix-connect.sock: connect: no such file or "
                             "directory)",
                         ipc::ErrNotRunning)};
  }
  if (name == "signed-out" || name == "login") {
    // Built from scratch rather than from Base, so no account, plan or servers are filled in.
    ipc::Status s;
    s.version = 1;
    s.daemon_version = version;
    if (name == "login") {
      s.login = "https://id.ombrix.net/oauth2/auth?client_id=ombrix-desktop&state=3f9a…";
    }
    return {std::make_shared<const ipc::Status>(std::move(s)), {}};
  }
  ipc::Status s = Base(now, version);
  if (name == "connected" || name == "settings") {
    Connected(s, now);
  } else if (name == "routing" || name == "rule") {
    WithRouting(s, now);
    Connected(s, now);
  } else if (name == "error") {
    s.error = "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете";
    s.error_code = "device_limit";
  } else if (name == "update" || name == "updating") {
    WithUpdate(s, now);
    if (name == "updating") {
      // Relies on WithUpdate having just filled s.update.
      s.update->state = "downloading";
      s.update->progress = 0.45f;
    }
  }
  return {std::make_shared<const ipc::Status>(std::move(s)), {}};
}

// Takes the picture in the order status, page, drawing, file, and returns the first error from the
// surface, drawing or writing.
base::Error Screenshot(UI& ui, const ShotOptions& o) {
  Demo d;
  if (o.scenario == "live") {
    auto got = ipc::NewClient().Status(base::Context::Background());
    if (got.ok()) {
      d.status = std::make_shared<const ipc::Status>(std::move(got).value());
    } else {
      // A failed live request is not returned: the error goes to the UI and is part of the
      // picture.
      d.error = got.error();
    }
  } else {
    d = DemoStatus(o.scenario, o.now, ui.version());
  }
  ui.SetStatus(d.status, d.error);
  if (o.scenario == "rule") {
    ui.ShowRule(1);
  } else if (o.scenario == "routing" || o.scenario == "settings") {
    ui.ShowPage(o.scenario);
  }
  gfx::Surface surface({o.width, o.height});
  OMBRIX_RETURN_IF_ERROR(surface.status());
  OMBRIX_RETURN_IF_ERROR(Draw(ui, o, surface));
  gfx::Image image = surface.Snapshot();
  // Creates or empties the file first, so a path that cannot be written is reported with its
  // system error. The descriptor is closed at once because WritePng takes the path.
  int fd = open(o.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("{}: {}", o.path, std::strerror(errno));
  close(fd);
  OMBRIX_RETURN_IF_ERROR(gfx::WritePng(image, o.path));
  std::printf("wrote %s\n", o.path.c_str());
  // Output to a pipe is buffered, so the flush makes the message appear right away.
  std::fflush(stdout);
  return {};
}

}  // namespace ombrix::ui
