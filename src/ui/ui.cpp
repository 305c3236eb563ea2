/*
 * Joins a polling thread, detached action threads and a frame loop around one small state guarded
 * by mu_. Watch keeps status_ and offline_ current and asks for a frame after each stored poll,
 * while Act runs one user command in the background and reports through busy_ and pending_. Layout
 * copies that state at the start of a frame, then chooses a screen from the copies and draws
 * without the lock. A separate pair, wake_mu_ and wake_, lets a successful service start cut short
 * the pause between failed polls.
 */
#include "ui/ui.h"

#include <chrono>
#include <thread>

#include "design/draw.h"
#include "design/icon.h"
#include "design/theme/theme.h"
#include "ipc/client.h"
#include "ipc/problem.h"
#include "ui/layout.h"
#include "ui/osutil.h"

namespace ombrix::ui {

// The text spells out the 20 seconds of kStartDeadline by hand, so the two must change together.
const base::Error& ErrServiceSilent = base::Sentinel(
    "служба не ответила за 20 секунд. Перезагрузите компьютер или переустановите Ombrix Connect");

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 2s;
constexpr auto kActionTimeout = 120s;
constexpr auto kStartDeadline = 20s;
constexpr auto kStartPoll = 500ms;

}  // namespace

UI::UI(std::shared_ptr<Backend> backend, Invalidator* window, std::string version)
    : th_(design::NewTheme(design::theme::Load())),
      b_(std::move(backend)),
      version_(std::move(version)),
      w_(window) {
  th_.lang = "ru";
  // These defaults are plain assignments to public members, so an owner replaces them after
  // construction and before the frames or actions that use them.
  open_url = [](const std::string&) { return base::Error::New("unsupported operation"); };
  set_autostart = osutil::SetAutostart;
  nav_.set_value("home");
  login_.set_value(osutil::Autostart());
}

// Action threads are detached and hold this, so members must outlive them. The wait covers actions
// alone: a running Watch isn't counted in running_, so its context must end and the call return
// before destruction.
UI::~UI() { WaitIdle(); }

void UI::SetWindow(Invalidator* window) {
  std::lock_guard lock(mu_);
  w_ = window;
}

void UI::Invalidate() {
  Invalidator* w = nullptr;
  {
    // Copies the pointer and releases mu_ before the call, so a window that calls back into a
    // locking method such as busy() can't deadlock.
    std::lock_guard lock(mu_);
    w = w_;
  }
  if (w != nullptr) w->Invalidate();
}

void UI::SetStatus(StatusPtr status, base::Error offline) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
  offline_ = std::move(offline);
}

std::string UI::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void UI::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return running_ == 0; });
}

void UI::Watch(const base::Context& ctx) {
  uint64_t version = 0;
  // Wakes the pause below when the context ends.
  uint64_t done_id = ctx.DoneSignal().OnFire([this] {
    // Taking wake_mu_ closes the gap between the pause testing ctx.Done() and going to sleep.
    // Without it the notification could fall into that gap and the loop would sleep out its full 2
    // s.
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  while (!ctx.Done()) {
    // Version 0 stands for no known record and asks for the status at once. If that returns
    // version 7, the next round waits with 7; a failure sets it back to 0, so the loop starts
    // again from a plain status.
    base::Result<ipc::Status> got = version == 0 ? b_->Status(ctx) : b_->Wait(ctx, version);
    // A call cut short by the ending context may return an error, which must not be stored as the
    // service being offline.
    if (ctx.Done()) break;
    StatusPtr status;
    base::Error offline;
    {
      std::lock_guard lock(mu_);
      if (got.ok()) {
        // Read before the next line moves the record out of got.
        version = got->version;
        status_ = std::make_shared<const ipc::Status>(std::move(got).value());
        offline_ = {};
      } else {
        // status_ is left alone on failure, so once a record has arrived Layout keeps drawing from
        // it; the NoService screen needs status_ to be null.
        version = 0;
        offline_ = got.error();
      }
      status = status_;
      offline = offline_;
    }
    Invalidate();
    // Runs outside mu_ and with copies, so the callback may call methods that take the lock, such
    // as Toggle.
    if (on_status) on_status(status, offline);
    if (offline.ok()) continue;
    std::unique_lock lock(wake_mu_);
    // wake_ is a flag, not just a signal: if it is set while a poll is still under way, the next
    // pause sees it and ends at once. Clearing it afterwards makes one wake skip one pause.
    wake_cv_.wait_for(lock, kRetryPause, [&] { return wake_ || ctx.Done(); });
    wake_ = false;
  }
  ctx.DoneSignal().Remove(done_id);
}

void UI::Act(std::string name, std::function<base::Error(const base::Context&)> op) {
  {
    std::lock_guard lock(mu_);
    // A second action is dropped without a message, not queued. The test and the claim of busy_
    // share one lock, so two callers can't both start.
    if (!busy_.empty()) return;
    busy_ = name;
    ++running_;
  }
  Invalidate();
  std::thread([this, op = std::move(op)] {
    base::Error err;
    {
      auto [ctx, cancel] = base::Context::Background().WithTimeout(kActionTimeout);
      err = op(ctx);
    }
    {
      std::lock_guard lock(mu_);
      busy_.clear();
      if (!err.ok()) {
        const ipc::Problem* p = err.As<ipc::Problem>();
        // When the service's problem carries the same message as the error in the current record,
        // the snackbar is left out so the user isn't told twice. With no record, or a differing
        // message, it is queued for the next frame.
        bool shown = p != nullptr && status_ != nullptr && p->message == status_->error;
        if (!shown) {
          pending_.push_back({.text = err.text(), .tone = design::SnackbarTone::kError});
        }
      }
    }
    Invalidate();
    // The count falls last, after Invalidate, because WaitIdle may let the destructor go on as
    // soon as it reaches zero. Notifying under the lock keeps the waiter from returning before
    // notify_all is done. As busy_ was cleared earlier, a new action may already have started, so
    // running_ can briefly be 2; hence a counter and not a flag.
    std::lock_guard lock(mu_);
    --running_;
    idle_cv_.notify_all();
  }).detach();
}

void UI::Toggle() {
  StatusPtr s;
  {
    std::lock_guard lock(mu_);
    s = status_;
  }
  if (s == nullptr || !s->signed_in) return;
  // Every state other than "disconnected" leads to Disconnect, including states between the two.
  // While the connect action itself still runs, though, Act drops the request.
  if (s->state == "disconnected") {
    Act("connect", [this](const base::Context& ctx) { return b_->Connect(ctx); });
  } else {
    Act("disconnect", [this](const base::Context& ctx) { return b_->Disconnect(ctx); });
  }
}

void UI::Select(const std::string& name) {
  // The name is captured by value because the operation runs on another thread after Select has
  // returned.
  Act("select", [this, name](const base::Context& ctx) {
    ipc::Settings settings;
    settings.selected = name;
    return b_->Update(ctx, settings);
  });
}

// nav_ isn't guarded by mu_, so this and ShowRule belong on the frame loop's thread.
void UI::ShowPage(const std::string& name) { nav_.set_value(name); }

void UI::ShowRule(int index) {
  ShowPage("routing");
  StatusPtr s;
  {
    std::lock_guard lock(mu_);
    s = status_;
  }
  // The page has already switched by now, so a stale index still lands on the routing page, just
  // without the editor.
  if (s == nullptr || index < 0 || size_t(index) >= s->routing.rules.size()) return;
  const ipc::Rule& r = s->routing.rules[size_t(index)];
  OpenRule(index, r.kind, r.values, r.action);
}

base::Error UI::StartServiceAndWait(const base::Context& ctx) {
  base::Error err = start_service(ctx);
  // Declining the elevation prompt counts as success, so Act shows no error for it.
  if (err.Is(osutil::ErrCancelled)) return {};
  if (!err.ok()) return err;
  // The clock starts after start_service returns, so time spent there doesn't use up the 20 s. It
  // still counts towards the 120 s of the whole action.
  auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  auto [wait_ctx, cancel] = ctx.WithDeadline(deadline);
  for (;;) {
    if (b_->Status(wait_ctx).ok()) break;
    if (wait_ctx.SleepFor(kStartPoll) || std::chrono::steady_clock::now() >= deadline) {
      // Tells the two limits apart: if the action's own context ended, its error is returned;
      // otherwise the start deadline ran out and the service is reported silent.
      if (ctx.Done()) return ctx.Err();
      return ErrServiceSilent;
    }
  }
  {
    std::lock_guard lock(wake_mu_);
    // Ends Watch's pause early, so the window leaves the NoService screen without waiting out the
    // retry interval.
    wake_ = true;
  }
  wake_cv_.notify_all();
  return {};
}

gfx::Dimensions UI::Layout(const gfx::Context& gtx) {
  th_.Frame(gtx);
  design::Background(th_, gtx);
  StatusPtr status;
  base::Error offline;
  std::string busy;
  {
    // Drawing must happen after this lock is released, since click handling can reach Act, which
    // takes the same non-recursive mutex. The shared pointer keeps this frame's record alive even
    // if Watch replaces it meanwhile.
    std::lock_guard lock(mu_);
    status = status_;
    offline = offline_;
    busy = busy_;
    for (auto& m : pending_) snacks_.Show(std::move(m));
    pending_.clear();
  }
  gfx::Dimensions dims;
  if (status == nullptr && offline.ok()) {
    dims = Loading(gtx);
  } else if (status == nullptr) {
    dims = NoService(gtx, offline, busy);
  } else if (status->signed_in) {
    dims = Main(gtx, *status, busy);
  } else {
    dims = Welcome(gtx, *status, busy);
  }
  // Dialogs are laid out after the page and snackbars after both, and the dialogs need a signed-in
  // record to work on.
  if (status != nullptr && status->signed_in) {
    LogoutDialog(gtx, busy);
    RuleDialog(gtx, *status, busy);
  }
  snacks_.Layout(th_, gtx);
  return dims;
}

gfx::Dimensions UI::Loading(const gfx::Context& gtx) {
  return gfx::Center(gtx, [&](const Context& g) {
    design::ProgressStyle p = design::Progress(th_, nullptr);
    p.circular = true;
    return p.Layout(g);
  });
}

gfx::Dimensions UI::CenteredColumn(const gfx::Context& gtx, std::vector<gfx::Widget> widgets) {
  return gfx::Center(gtx, [&](const Context& g) {
    // 460 for the content plus the inset of 24 on both sides, 508 in all.
    return MaxWidth(g, 460 + 48, [&](const Context& g) {
      return gfx::Inset::Uniform(24).Layout(g, [&](const Context& g) {
        return Stack(g, widgets, 16);
      });
    });
  });
}

gfx::Dimensions UI::NoService(const gfx::Context& gtx, const base::Error& err,
                              const std::string& busy) {
  std::vector<Widget> ws;
  ws.push_back(Loose([&](const Context& g) {
    return Tile(g, 56, design::tokens::Round(16), th_.colors.surface_container_high,
                [&](const Context& g) {
                  return design::Icon(th_, "cloud_off", false, th_.colors.on_surface_variant, 28)
                      .Layout(g);
                });
  }));
  const ipc::Problem* p = err.As<ipc::Problem>();
  if (p != nullptr && p->code == ipc::code::kForbidden) {
    ws.push_back([&](const Context& g) {
      return Text(th_, g, th_.typography.headline_sm, "Нет доступа к службе", th_.colors.on_surface);
    });
    ws.push_back(
        [&](const Context& g) { return MutedText(th_, g, th_.typography.body_md, p->message); });
    return CenteredColumn(gtx, std::move(ws));
  }
  bool can_start = start_service != nullptr && err.Is(ipc::ErrNotRunning);
  // Act sets busy_, but busy here is this frame's copy, so the button gives way to the progress
  // bar in the next frame, which Act requests.
  if (can_start && start_svc_.Clicked(gtx)) {
    Act("start", [this](const base::Context& ctx) { return StartServiceAndWait(ctx); });
  }
  bool starting = busy == "start";
  ws.push_back([&](const Context& g) {
    return Text(th_, g, th_.typography.headline_sm, "Служба не запущена", th_.colors.on_surface);
  });
  ws.push_back([&](const Context& g) {
    return MutedText(th_, g, th_.typography.body_md,
                     "Защищённое подключение работает в фоновой службе Ombrix Connect, окно "
                     "только управляет ею. Запустите службу — дальше она будет стартовать "
                     "вместе с системой.");
  });
  if (!starting && can_start) {
    ws.push_back([&](const Context& g) {
      design::ButtonStyle b = design::Button(th_, start_svc_, "Запустить службу");
      b.size = design::Size::kLarge;
      b.beak = true;
      b.full_width = true;
      b.icon = "play_arrow";
      b.disabled = !busy.empty();
      return b.Layout(g);
    });
  }
  if (starting) {
    ws.push_back([&](const Context& g) {
      design::ProgressStyle pr = design::Progress(th_, nullptr);
      pr.label = "Запускаем службу…";
      return pr.Layout(g);
    });
  } else if (can_start) {
    // The elevation prompt here is polkit's.
    ws.push_back([&](const Context& g) {
      return MutedText(th_, g, th_.typography.body_sm,
                       "Система попросит пароль администратора.");
    });
  } else {
    ws.push_back([&](const Context& g) {
      return Mono(th_, g, 13, "Переустановите Ombrix Connect.", th_.colors.on_surface_variant);
    });
  }
  ws.push_back([&](const Context& g) {
    return Surface(
        g, th_.colors.surface_container_low,
        [&](const Context& g) {
          return Mono(th_, g, 12, err.text(), th_.colors.on_surface_variant);
        },
        design::tokens::Round(12), {12, 12, 12, 12});
  });
  return CenteredColumn(gtx, std::move(ws));
}

gfx::Dimensions UI::Page(const gfx::Context& gtx, gfx::List& list, const gfx::Widget& content) {
  list.axis = gfx::Axis::kVertical;
  float gutter = th_.layout.gutter;
  // The whole page is a single list item measured with unbounded height, which is how content
  // taller than the window scrolls. Minimum and maximum width are equal, so the item fills the
  // list's width before the content is capped at 1160 and centred.
  return list.Layout(gtx, 1, [&](const Context& g, int) {
    int w = g.constraints.max.w;
    Context c = g.WithConstraints({{w, 0}, {w, gfx::kUnbounded}});
    return gfx::Inset{24, gutter, 64, gutter}.Layout(c, [&](const Context& g) {
      return Centered(g, [&](const Context& g) { return MaxWidth(g, 1160, content); });
    });
  });
}

gfx::Dimensions UI::Main(const gfx::Context& gtx, const ipc::Status& s, const std::string& busy) {
  static const std::vector<design::NavigationItem> kItems = {
      {"home", "Главная", "home"},
      {"routing", "Маршрутизация", "alt_route"},
      {"settings", "Настройки", "settings"},
  };
  nav_.choice.Update(gtx);
  const std::string page = nav_.value();
  // An unknown page name falls back to home here, in the bar titles and in the content below; a
  // new page needs a branch in all three as well as an entry in kItems.
  gfx::List* list = page == "routing" ? &route_list_ : page == "settings" ? &set_list_ : &home_list_;
  auto content = [&](const Context& g) {
    struct Bar {
      const char* title;
      const char* subtitle;
      bool mark;
    };
    Bar bar = page == "routing"    ? Bar{"Маршрутизация", "Что идёт через Ombrix, а что напрямую", false}
              : page == "settings" ? Bar{"Настройки", "Изменения применяются сразу", false}
                                   : Bar{"Ombrix Connect", "Служба работает", true};
    return gfx::Flex{.axis = gfx::Axis::kVertical}.Layout(
        g, {gfx::Rigid([&](const Context& g) {
              design::TopAppBarStyle t = design::TopAppBar(th_, bar_, bar.title);
              t.subtitle = bar.subtitle;
              t.scrolled = list->position.first >= 1 || list->position.offset > 0;
              if (bar.mark) {
                t.navigation = [&](const Context& g) {
                  return gfx::Inset{0, 4, 0, 0}.Layout(
                      g, [&](const Context& g) { return Mark(th_, g, 40); });
                };
              }
              return t.Layout(g);
            }),
            gfx::Flexed(1, [&](const Context& g) {
              if (page == "routing") return Routing(g, s, busy);
              if (page == "settings") return Settings(g, s, busy);
              return Home(g, s, busy);
            })});
  };
  // Picks the navigation by width: 500 gives a bar below the content, 700 a compact rail beside
  // it, and 840 or more an extended rail with the account's email at its foot when there is one.
  if (th_.width_dp() < 600) {
    return gfx::Flex{.axis = gfx::Axis::kVertical}.Layout(
        gtx, {gfx::Flexed(1, content), gfx::Rigid([&](const Context& g) {
                return design::NavigationBar(th_, nav_, kItems).Layout(g);
              })});
  }
  bool extended = th_.width_dp() >= 840;
  return gfx::Flex{}.Layout(
      gtx, {gfx::Rigid([&](const Context& g) {
              design::NavigationRailStyle r = design::NavigationRail(th_, nav_, kItems);
              r.extended = extended;
              if (extended && !s.email.empty()) {
                r.footer = [&](const Context& g) {
                  return gfx::Inset{0, 12, 0, 12}.Layout(g, [&](const Context& g) {
                    return MutedText(th_, g, th_.typography.body_sm, s.email);
                  });
                };
              }
              return r.Layout(g);
            }),
            gfx::Flexed(1, content)});
}

}  // namespace ombrix::ui
