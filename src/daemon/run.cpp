// The daemon's main loop.
#include <thread>

#include "daemon/daemon.h"
#include "daemon/ticker.h"

namespace ombrix::daemon {

void Daemon::Run(const base::Context& ctx) {
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    resume = signedInLocked() && (p_.AutoConnect || p_.WasConnected);
  }
  if (resume) {
    std::thread([self = shared_from_this(), ctx] {
      if (auto err = self->connect(ctx, false); !err.ok()) {
        self->log_->Warn("resume connection", "err", err);
      }
    }).detach();
  }

  std::thread catalogue;
  if (o_.GeositeSource != "none") {
    catalogue = std::thread([self = shared_from_this(), ctx] { self->geositeLoop(ctx); });
  }

  std::thread updates;
  if (upd_) updates = std::thread([self = shared_from_this(), ctx] { self->upd_->Loop(ctx); });

  auto start = std::chrono::steady_clock::now();
  Ticker sample_tick(std::chrono::seconds(1), start);
  Ticker refresh_tick(o_.RefreshEvery, start);
  Ticker watch_tick(o_.WatchInterface, start);  // a negative period never fires
  while (!ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (auto tick = watch_tick.Due(now)) watchInterface(ctx, *tick);
    if (refresh_tick.Due(now)) {
      bool signed_in;
      {
        std::lock_guard lock(mu_);
        signed_in = signedInLocked();
      }
      if (signed_in) (void)Refresh(ctx);
    }
    if (sample_tick.Due(now)) sample(ctx);

    auto wake = sample_tick.next();
    for (const Ticker* t : {&refresh_tick, &watch_tick}) {
      if (t->active()) wake = std::min(wake, t->next());
    }
    ctx.SleepFor(wake - std::chrono::steady_clock::now());
  }
  shutdown();
  CancelLogin();  // the loopback listener goes with the service
  if (catalogue.joinable()) catalogue.join();
  if (updates.joinable()) updates.join();
}

void Daemon::geositeLoop(const base::Context& ctx) {
  do {
    if (!geo_->Due()) continue;
    auto [limited, cancel] = ctx.WithTimeout(routing::kGeositeUpdateLimit);
    routing::GeositeUpdate result = geo_->Update(limited);
    cancel();
    if (!result.err.ok()) log_->Warn("category list", "err", result.err);
    if (!result.changed) continue;
    log_->Info("category list updated", "version", geo_->Info() ? geo_->Info()->version : "");
    bool uses_categories;
    {
      std::lock_guard lock(mu_);
      bumpLocked();
      uses_categories = p_.Routing.UsesCategories();
    }
    if (uses_categories) reapply();
  } while (!ctx.SleepFor(routing::kGeositeCheckInterval));
}

}  // namespace ombrix::daemon
