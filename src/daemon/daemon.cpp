/*
 * Builds a ready daemon and holds the small state changes the connection code is made from. New
 * fills empty options first, then constructs, loads the saved record, and wires the updater, token
 * source and account client to the object. After that, a change goes through a *Locked method
 * under mu_, ending in BumpLocked, which wakes whoever waits for a new status version. Fail
 * records a problem without touching the connection state, so tearing down is left to its caller.
 */
#include "daemon/daemon.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/core.h"
#include "daemon/failures.h"
#include "daemon/platform.h"
#include "daemon/system_net.h"
#include "engine/engine.h"
#include "ombrix/build_settings.h"

namespace ombrix::daemon {

using namespace std::chrono_literals;

// Members are initialised from o_, since o has been moved from by then. The seal key goes in the
// parent of the state folder, not beside state.json.
Daemon::Daemon(Options o)
    : o_(std::move(o)),
      clock_(o_.clock),
      store_(o_.state_dir / "state.json"),
      sealer_(o_.state_dir.parent_path() / "seal.key"),
      log_(o_.log),
      retry_(o_.watch_interface) {}

base::Result<std::shared_ptr<Daemon>> Daemon::New(Options o) {
  if (!o.log) o.log = base::Logger::Default();
  if (!o.clock) o.clock = base::SystemClock();
  o.auth.clock = o.clock;  // tokens expire on the daemon's clock
  if (o.state_dir.empty()) {
    o.state_dir = StateDir();
    // Access is tightened only for the default folder and only as root. An environment value that
    // is set but empty counts as unset, and a failure here is just a warning.
    const char* env = std::getenv(kStateEnv);
    if ((env == nullptr || *env == '\0') && ::geteuid() == 0) {
      if (auto err = ProtectStateDir(o.state_dir); !err.ok()) {
        o.log->Warn("state folder access", "dir", o.state_dir.string(), "err", err);
      }
    }
  }
  // Issuer and client ID are replaced as a pair; a caller that gives its own issuer keeps its own
  // client ID, even an empty one.
  if (o.auth.issuer.empty()) {
    o.auth.issuer = settings::kIssuer;
    o.auth.client_id = settings::kClientID;
  }
  if (!o.core) o.core = std::make_shared<engine::Engine>();
  if (!o.net) {
    auto net = std::make_shared<SystemNet>(o.state_dir, o.log);
    net->RestoreAfterCrash();
    o.net = std::move(net);
  }
  if (!o.probe) {
    o.probe = [](const base::Context& ctx, std::string_view config) {
      return engine::Delay(ctx, config, settings::kCheckURL, 3s);
    };
  }
  // Only an exact zero takes the default, so a negative watch_interface passes through and keeps
  // its meaning of no watch.
  if (o.refresh_every == Duration::zero()) o.refresh_every = 3h;
  if (o.watch_interface == Duration::zero()) o.watch_interface = 5s;
  if (o.login_limit == Duration::zero()) o.login_limit = 15min;

  // The shared_ptr must exist before the callbacks below can take weak references to it.
  std::shared_ptr<Daemon> d(new Daemon(std::move(o)));
  // The core finds its category file in the catalogue folder.
  if (auto* assets = dynamic_cast<engine::AssetFolder*>(d->o_.core.get())) {
    assets->SetAssetFolder(d->CatalogueDir().string());
  }
  d->geo_ = routing::OpenGeosite(d->CatalogueDir());
  if (!d->o_.geosite_source.empty() && d->o_.geosite_source != "none") {
    d->geo_->source = d->o_.geosite_source;
  }
  auto loaded = d->store_.Load();
  if (!loaded.ok()) return base::Error::Wrap("state", loaded.error());
  d->p_ = std::move(*loaded);
  auto detect = d->o_.detect_installer ? d->o_.detect_installer : update::Detect;
  // The updater calls back only after releasing its own lock, so bumping may take mu_.
  d->upd_ = update::Updater::New(
      d->o_.version, d->o_.state_dir / "updates", detect(), d->log_,
      [weak = std::weak_ptr<Daemon>(d)] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mu_);
          self->BumpLocked();
        }
      },
      d->o_.update_feed);
  if (d->upd_) d->upd_->Clean();
  // A saved list that does not parse is skipped without failing the start.
  if (!d->p_.servers.empty()) {
    auto saved = corecfg::ParseServers(d->p_.servers);
    if (saved.ok()) d->account_.servers = std::move(*saved);
  }
  auto session = d->p_.OpenSession(d->sealer_);
  if (!session.ok()) {
    d->log_->Warn("the saved session cannot be opened; signed out", "err", session.error());
  }
  // The source calls back only after releasing its own lock, so saving may take mu_.
  std::weak_ptr<Daemon> weak = d;
  // The weak reference avoids a cycle, as the daemon owns the source. The raw pointer given to
  // api_ below is enough because src_ is never replaced.
  d->src_ = std::make_unique<auth::Source>(
      d->o_.auth,
      [weak](const std::optional<auth::Tokens>& t) {
        if (auto self = weak.lock()) self->SaveSession(t);
      },
      session.ok() ? *session : std::nullopt);
  d->api_.base = d->o_.api_base;
  d->api_.http = d->o_.api_http;
  d->api_.token = [src = d->src_.get()](const base::Context& ctx) { return src->Token(ctx); };
  d->api_.user_agent = fmt::format("OmbrixConnect/{} ({})", d->o_.version, kPlatform);
  // Saving at once makes a record that cannot be written fail the start instead of a later
  // request.
  if (auto err = d->Persist(); !err.ok()) return base::Error::Wrap("state", err);
  return d;
}

ConnectionState Daemon::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void Daemon::BumpLocked() {
  ++version_;
  // The new signal is in place before the old one fires, so a woken waiter that asks again waits
  // for the next change, not this one.
  base::Signal fired = changed_;
  changed_ = base::Signal();
  fired.Fire();
}

void Daemon::SetStateLocked(ConnectionState s) {
  state_ = s;
  // Entering connected again, as after a reconnect, restarts the connection time.
  if (s == ConnectionState::kConnected) since_ = clock_->Now();
  if (s == ConnectionState::kDisconnected) traffic_.Clear();
  BumpLocked();
}

ipc::Problem Daemon::Fail(const base::Error& failure) {
  auto [code, message] = Describe(failure);
  {
    std::lock_guard lock(mu_);
    // The code kept here also decides whether WantsRetryLocked allows automatic attempts.
    failure_ = {code, message};
    BumpLocked();
  }
  log_->Warn("problem", "code", code, "err", failure);
  return ipc::Problem{code, message};
}

void Daemon::ClearError() {
  std::lock_guard lock(mu_);
  // With nothing to clear, the version stays put and waiting clients are not woken.
  if (failure_ == ipc::Problem{}) return;
  failure_ = {};
  BumpLocked();
}

base::Error Daemon::PersistLocked() { return SaveLocked(p_); }

base::Error Daemon::SaveLocked(const Persisted& p) {
  base::Error err = store_.Save(p);
  if (!err.ok()) log_->Error("save state", "err", err);
  return err;
}

base::Error Daemon::Persist() {
  std::lock_guard lock(mu_);
  return PersistLocked();
}

void Daemon::SaveSession(const std::optional<auth::Tokens>& tokens) {
  std::lock_guard lock(mu_);
  // If sealing fails, nothing is written and the version is not bumped.
  if (auto err = p_.SetSession(sealer_, tokens); !err.ok()) {
    log_->Error("seal session", "err", err);
    return;
  }
  (void)PersistLocked();  // logged there; the source keeps the session in memory either way
  BumpLocked();
}

base::Error Daemon::InstallUpdate() {
  if (!upd_) return ipc::AsError(ipc::Fixed(ipc::code::kNotUpdatable));
  ipc::Update st = upd_->Status();
  if (!st.installable) {
    return ipc::AsError(
        ipc::Problem{std::string(ipc::code::kUpdateManual),
                     std::string(ipc::FixedMessage(ipc::code::kUpdateManual)) + st.page_url});
  }
  if (st.version.empty()) return ipc::AsError(ipc::Fixed(ipc::code::kUpToDate));
  // Claiming before the thread starts lets a claim failure reach the caller, and an empty claim
  // starts no second thread.
  auto release = upd_->Claim();
  if (!release.ok()) return release.error();
  if (!release->has_value()) return {};  // the running installation goes on
  // Progress and failure show in the status; the request does not wait for them.
  std::thread([self = shared_from_this(), r = std::move(**release)] {
    (void)self->upd_->Finish(base::Context::Background(), r);
  }).detach();
  return {};
}

base::Error Daemon::CheckUpdate(const base::Context& ctx) {
  if (!upd_) return ipc::AsError(ipc::Fixed(ipc::code::kNotUpdatable));
  return upd_->Check(ctx);
}

}  // namespace ombrix::daemon
