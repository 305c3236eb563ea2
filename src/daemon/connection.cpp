// The connection state machine: connect, tear down, re-apply, automatic retries, sampling of
// traffic and health, and the watch on the default-route interface.
#include <thread>

#include "daemon/daemon.h"
#include "daemon/failures.h"

namespace ombrix::daemon {

base::Error Daemon::Connect(const base::Context& ctx) { return Establish(ctx, std::nullopt); }

base::Error Daemon::Establish(const base::Context& ctx,
                              std::optional<base::SteadyTime> retry_tick) {
  std::lock_guard op(op_);
  {
    std::lock_guard lock(mu_);
    if (retry_tick && (!WantsRetryLocked() || state_ != ConnectionState::kDisconnected)) {
      retry_.Reset();
      return {};
    }
    if (state_ == ConnectionState::kDisconnected) SetStateLocked(ConnectionState::kConnecting);
  }
  if (retry_tick) log_->Info("reconnecting after a network problem");

  // A failed attempt moves the retry schedule before the failure shows in the status.
  if (auto err = Prepare(ctx); !err.ok()) {
    {
      std::lock_guard lock(mu_);
      if (retry_tick) retry_.Failed(*retry_tick);
      if (state_ == ConnectionState::kConnecting) SetStateLocked(ConnectionState::kDisconnected);
    }
    return ipc::AsError(Fail(err));
  }
  if (auto err = Apply(ctx); !err.ok()) {
    if (retry_tick) {
      std::lock_guard lock(mu_);
      retry_.Failed(*retry_tick);
    }
    Teardown();
    return ipc::AsError(Fail(err));
  }
  ClearError();
  std::lock_guard lock(mu_);
  retry_.Reset();
  p_.was_connected = true;
  return PersistLocked();
}

void Daemon::Teardown() {
  o_.net->Down(tun_);
  if (auto err = o_.core->Stop(); !err.ok()) log_->Warn("stop core", "err", err);
  std::lock_guard lock(mu_);
  config_.reset();
  SetStateLocked(ConnectionState::kDisconnected);
}

base::Error Daemon::Disconnect() {
  std::lock_guard op(op_);
  Teardown();
  ClearError();
  std::lock_guard lock(mu_);
  p_.was_connected = false;
  return PersistLocked();
}

void Daemon::Shutdown() {
  std::lock_guard op(op_);
  if (State() == ConnectionState::kDisconnected) return;
  Teardown();
  log_->Info("stopped; the connection resumes on next start");
}

void Daemon::Reapply(const base::Context& ctx) {
  std::lock_guard op(op_);
  if (State() != ConnectionState::kConnected) return;
  if (auto err = Apply(ctx); !err.ok()) {
    Teardown();
    Fail(err);
  }
}

bool Daemon::WantsRetryLocked() const {
  return SignedInLocked() && (p_.auto_connect || p_.was_connected) &&
         (failure_.code == ipc::code::kOffline || failure_.code == ipc::code::kNetwork ||
          failure_.code == ipc::code::kError);
}

// While disconnected, a watch tick is a chance to retry; the attempt runs on the main loop,
// which has nothing else to do for a connection meanwhile. The wait before the next attempt
// is counted from this tick, not from the end of the attempt: counted from the end, it would
// miss the tick it is meant to land on.
void Daemon::WatchInterface(const base::Context& ctx, base::SteadyTime tick) {
  ConnectionState state = State();
  if (state == ConnectionState::kDisconnected) {
    bool due;
    {
      std::lock_guard lock(mu_);
      if (!WantsRetryLocked()) retry_.Reset();
      due = WantsRetryLocked() && retry_.Due(tick);
    }
    if (due) (void)Establish(ctx, tick);  // the outcome shows in the status
    return;
  }
  if (state == ConnectionState::kConnected) CheckInterface(ctx);
}

void Daemon::CheckInterface(const base::Context& ctx) {
  if (State() != ConnectionState::kConnected) return;
  auto binding = o_.net->Binding();
  if (!binding.ok()) return;
  {
    std::lock_guard lock(mu_);
    if (binding->interface_name == iface_) return;
  }
  log_->Info("network changed, reconnecting", "interface", binding->interface_name);
  (void)Connect(ctx);
}

void Daemon::Sample(const base::Context& ctx) {
  size_t servers = 0;
  {
    std::lock_guard lock(mu_);
    if (state_ != ConnectionState::kConnected) return;
    servers = account_.servers.size();
  }
  if (auto* live = dynamic_cast<engine::Liveness*>(o_.core.get()); live && !live->Alive()) {
    log_->Warn("the core exited, reconnecting");
    {
      std::lock_guard op(op_);
      std::lock_guard lock(mu_);
      config_.reset();
    }
    std::thread([self = shared_from_this(), ctx] { (void)self->Connect(ctx); }).detach();
    return;
  }
  auto [uplink, downlink] = corecfg::TrafficCounters(int(servers));
  int64_t up = o_.core->Sum(uplink);
  int64_t down = o_.core->Sum(downlink);
  std::vector<engine::Health> health = o_.core->Observation();
  std::lock_guard lock(mu_);
  if (traffic_.Take(up, down, std::move(health))) BumpLocked();
}

}  // namespace ombrix::daemon
