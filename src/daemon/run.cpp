// The daemon's main loop.
#include <thread>

#include "daemon/daemon.h"
#include "daemon/ticker.h"

namespace ombrix::daemon {

// Starts the helper threads, then does the interface watch, the refresh and the sampling in turn
// on the calling thread until the context ends.
void Daemon::Run(const base::Context& ctx) {
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    resume = SignedInLocked() && (p_.auto_connect || p_.was_connected);
  }
  if (resume) {
    std::thread([self = shared_from_this(), ctx] {
      if (auto err = self->Connect(ctx); !err.ok()) {
        self->log_->Warn("resume connection", "err", err);
      }
    }).detach();
  }

  std::thread catalogue;
  if (o_.geosite_source != "none") {
    catalogue = std::thread([self = shared_from_this(), ctx] { self->GeositeLoop(ctx); });
  }

  std::thread updates;
  if (upd_) updates = std::thread([self = shared_from_this(), ctx] { self->upd_->Loop(ctx); });

  base::SteadyTime start = clock_->Steady();
  Ticker sample_tick(std::chrono::seconds(1), start);
  Ticker refresh_tick(o_.refresh_every, start);
  Ticker watch_tick(o_.watch_interface, start);  // a negative period never fires
  std::thread changes = HearNetworkChanges(ctx);
  bool changed = false;
  while (!ctx.Done()) {
    base::SteadyTime now = clock_->Steady();
    // A due tick takes the place of a reported change, so one pass never runs both checks;
    // CheckInterface is for changes heard between ticks.
    if (auto tick = watch_tick.Due(now)) {
      WatchInterface(ctx, *tick);
    } else if (changed) {
      CheckInterface(ctx);
    }
    if (refresh_tick.Due(now)) {
      bool signed_in;
      {
        std::lock_guard lock(mu_);
        signed_in = SignedInLocked();
      }
      if (signed_in) (void)Refresh(ctx);
    }
    if (sample_tick.Due(now)) Sample(ctx);

    auto wake = sample_tick.next();
    // The sleep ends at the earliest next tick: with sampling due in 1 s and the watch in 0.4 s,
    // it lasts 0.4 s. Tickers that never fire are left out.
    for (const Ticker* t : {&refresh_tick, &watch_tick}) {
      if (t->active()) wake = std::min(wake, t->next());
    }
    changed = SleepOrChange(ctx, wake);
  }
  // This thread holds a plain pointer to the daemon, unlike the others, so it must end before Run
  // returns.
  if (changes.joinable()) changes.join();
  Shutdown();
  CancelLogin();  // the loopback listener goes with the service
  if (catalogue.joinable()) catalogue.join();
  if (updates.joinable()) updates.join();
}

std::thread Daemon::HearNetworkChanges(const base::Context& ctx) {
  auto* changes = dynamic_cast<NetChanges*>(o_.net.get());
  if (changes == nullptr || o_.watch_interface <= Duration::zero()) return {};
  return std::thread([this, changes, ctx] {
    while (changes->WaitChange(ctx)) {
      std::lock_guard lock(wake_mu_);
      // The flag is set before the wake call, so a change that arrives while the loop is busy is
      // kept for the next SleepOrChange. Several such changes count as one.
      net_changed_ = true;
      wake_();
    }
  });
}

bool Daemon::SleepOrChange(const base::Context& ctx, base::SteadyTime until) {
  auto [sleep_ctx, wake] = ctx.WithCancel();
  {
    std::lock_guard lock(wake_mu_);
    // Testing the flag and storing the wake under one lock leaves no gap: an earlier change is
    // found in the flag, a later one cuts the sleep short.
    if (std::exchange(net_changed_, false)) return true;
    wake_ = std::move(wake);
  }
  clock_->SleepUntil(sleep_ctx, until);
  std::lock_guard lock(wake_mu_);
  wake_ = base::CancelScope();
  return std::exchange(net_changed_, false);
}

void Daemon::GeositeLoop(const base::Context& ctx) {
  do {
    // In a do-while loop, continue jumps to the condition, so a pass with nothing to do still
    // sleeps for the interval.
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
      BumpLocked();
      uses_categories = p_.routing.UsesCategories();
    }
    // Reapply runs after mu_ is released, and only when the routing rules refer to categories.
    if (uses_categories) Reapply(ctx);
  } while (!clock_->SleepFor(ctx, routing::kGeositeCheckInterval));
}

}  // namespace ombrix::daemon
