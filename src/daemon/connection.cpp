// The connection state machine: connect, tear down, re-apply, automatic retries, sampling of
// traffic and health, and the watch on the default-route interface.
#include <thread>

#include "daemon/daemon.h"
#include "daemon/failures.h"

namespace ombrix::daemon {

base::Error Daemon::connect(const base::Context& ctx, bool automatic) {
  std::lock_guard op(op_);
  {
    std::lock_guard lock(mu_);
    if (automatic) {
      if (!wantsRetryLocked() || state_ != "disconnected") return {};
    }
    if (state_ == "disconnected") setStateLocked("connecting");
  }
  if (automatic) log_->Info("reconnecting after a network problem");

  if (auto err = prepare(ctx); !err.ok()) {
    {
      std::lock_guard lock(mu_);
      if (state_ == "connecting") setStateLocked("disconnected");
    }
    return ipc::AsError(fail(err));
  }
  if (auto err = apply(); !err.ok()) {
    teardown();
    return ipc::AsError(fail(err));
  }
  clearError();
  std::lock_guard lock(mu_);
  p_.WasConnected = true;
  return persistLocked();
}

void Daemon::teardown() {
  o_.Net->Down(tun_);
  if (auto err = o_.Core->Stop(); !err.ok()) log_->Warn("stop core", "err", err);
  std::lock_guard lock(mu_);
  config_.reset();
  setStateLocked("disconnected");
}

base::Error Daemon::Disconnect() {
  std::lock_guard op(op_);
  teardown();
  clearError();
  std::lock_guard lock(mu_);
  p_.WasConnected = false;
  return persistLocked();
}

void Daemon::shutdown() {
  std::lock_guard op(op_);
  if (State() == "disconnected") return;
  teardown();
  log_->Info("stopped; the connection resumes on next start");
}

void Daemon::reapply() {
  std::lock_guard op(op_);
  if (State() != "connected") return;
  if (auto err = apply(); !err.ok()) {
    teardown();
    fail(err);
  }
}

bool Daemon::wantsRetryLocked() const {
  return signedInLocked() && (p_.AutoConnect || p_.WasConnected) &&
         (errCode_ == ipc::code::Offline || errCode_ == ipc::code::Network ||
          errCode_ == ipc::code::Error);
}

void Daemon::retry(const base::Context& ctx, std::chrono::steady_clock::time_point tick) {
  {
    std::lock_guard lock(mu_);
    bool want = wantsRetryLocked();
    if (!want) retryWait_ = Duration::zero();
    if (!want || retrying_ || tick < retryAt_) return;
    retrying_ = true;
  }
  // The next wait is counted from this tick, not from the end of the attempt: counted from
  // the end, it would miss the tick it is meant to land on.
  std::thread([self = shared_from_this(), ctx, tick] {
    base::Error err = self->connect(ctx, true);
    std::lock_guard lock(self->mu_);
    self->retrying_ = false;
    if (err.ok()) {
      self->retryWait_ = Duration::zero();
      return;
    }
    Duration unit = self->o_.WatchInterface;
    self->retryWait_ = std::clamp(self->retryWait_ * 2, unit, unit * 12);
    self->retryAt_ = tick + self->retryWait_;
  }).detach();
}

void Daemon::watchInterface(const base::Context& ctx, std::chrono::steady_clock::time_point tick) {
  std::string state = State();
  if (state == "disconnected") return retry(ctx, tick);
  if (state != "connected") return;
  auto binding = o_.Net->Binding();
  if (!binding.ok()) return;
  {
    std::lock_guard lock(mu_);
    if (binding->Interface == iface_) return;
  }
  log_->Info("network changed, reconnecting", "interface", binding->Interface);
  (void)connect(ctx, false);
}

void Daemon::sample(const base::Context& ctx) {
  size_t servers = 0;
  {
    std::lock_guard lock(mu_);
    if (state_ != "connected") return;
    servers = servers_.size();
  }
  if (auto* live = dynamic_cast<engine::Liveness*>(o_.Core.get()); live && !live->Alive()) {
    log_->Warn("the core exited, reconnecting");
    {
      std::lock_guard op(op_);
      std::lock_guard lock(mu_);
      config_.reset();
    }
    std::thread([self = shared_from_this(), ctx] { (void)self->connect(ctx, false); }).detach();
    return;
  }
  auto [uplink, downlink] = corecfg::TrafficCounters(int(servers));
  int64_t up = o_.Core->Sum(uplink);
  int64_t down = o_.Core->Sum(downlink);
  std::vector<engine::Health> health = o_.Core->Observation();
  std::lock_guard lock(mu_);
  if (up == up_ && down == down_ && health == health_) return;
  up_ = up;
  down_ = down;
  health_ = std::move(health);
  bumpLocked();
}

}  // namespace ombrix::daemon
