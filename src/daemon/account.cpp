// Account synchronisation: access, this installation's device and its servers, the manual and
// periodic refresh, and settings changes.
#include <chrono>

#include "daemon/account_call.h"
#include "daemon/daemon.h"
#include "daemon/failures.h"
#include "daemon/platform.h"
#include "ombrix/build_settings.h"
#include "routing/rules.h"

namespace ombrix::daemon {

using namespace std::chrono_literals;

base::Error Daemon::Prepare(const base::Context& ctx) {
  if (!src_->Session()) return ErrSignedOut;
  base::Error err = Reload(ctx);
  size_t held;
  {
    std::lock_guard lock(mu_);
    held = account_.servers.size();
  }
  if (!err.ok()) {
    if (!IsOffline(err) || held == 0) return err;
    log_->Warn("connect-api unreachable, using the saved servers", "err", err);
  }
  if (held == 0) return ErrNoServers;
  return {};
}

base::Error Daemon::Reload(const base::Context& ctx) {
  auto [limited, cancel] = ctx.WithTimeout(40s);
  base::Error err = [&, &limited = limited]() -> base::Error {
    OMBRIX_ASSIGN_OR_RETURN(
        auto me, CallAccount(limited, [this](const base::Context& c) { return api_.Me(c); }));
    if (!me.access.active) {
      std::lock_guard lock(mu_);
      account_.me = me;
      BumpLocked();
      return AccessError(me.access.reason);
    }
    auto device = EnsureDevice(limited, me);
    if (!device.ok()) return device.error();
    auto configs = CallAccount(limited, [this, id = device->id](const base::Context& c) {
      return api_.CoreConfigs(c, id);
    });
    if (!configs.ok()) return configs.error();
    OMBRIX_ASSIGN_OR_RETURN(auto servers, corecfg::ParseServers(configs->body));

    std::lock_guard lock(mu_);
    account_.me = std::move(me);
    account_.device = std::move(*device);
    account_.servers = std::move(servers);
    p_.servers = std::move(configs->body);
    account_.refreshed = clock_->Now();
    BumpLocked();
    return PersistLocked();
  }();
  cancel();
  return err;
}

base::Result<api::Device> Daemon::EnsureDevice(const base::Context& ctx, const api::Me& me) {
  std::string device_id, install_id;
  {
    std::lock_guard lock(mu_);
    device_id = p_.device_id;
    install_id = p_.install_id;
  }
  for (const api::Device& d : me.devices) {
    if (d.id != device_id) continue;
    if (!d.within_limit) return ErrDeviceOverLimit;
    return d;
  }
  // Never registered, or removed on the account meanwhile.
  std::string name = HostName();
  if (name.empty()) name = kPlatform;
  auto created = CallAccount(ctx, [&](const base::Context& c) {
    return api_.CreateDevice(c, name, kPlatform, install_id);
  });
  if (!created.ok()) return created.error();
  {
    std::lock_guard lock(mu_);
    p_.device_id = created->id;
  }
  log_->Info("device", "id", created->id, "name", created->name);
  return created;
}

base::Error Daemon::Refresh(const base::Context& ctx) {
  std::lock_guard op(op_);
  if (!src_->Session()) return ipc::AsError(Fail(ErrSignedOut));
  if (auto err = Reload(ctx); !err.ok()) {
    if (err.As<AccessFailure>() != nullptr && State() == ConnectionState::kConnected) Teardown();
    return ipc::AsError(Fail(err));
  }
  if (State() == ConnectionState::kConnected) {
    if (auto err = Apply(ctx); !err.ok()) {
      Teardown();
      return ipc::AsError(Fail(err));
    }
  }
  ClearError();
  return {};
}

base::Error Daemon::Update(const base::Context& ctx, const std::optional<std::string>& selected,
                           const std::optional<bool>& auto_connect,
                           const std::optional<ipc::Routing>& routing) {
  std::lock_guard op(op_);
  // Checking a large rule set takes a while; status reads go on meanwhile.
  std::optional<ipc::Routing> normalised;
  if (routing) {
    auto checked = routing::CheckAll(*routing);
    if (!checked.ok()) {
      return ipc::AsError(
          ipc::Problem{std::string(ipc::code::kInvalidRule), checked.error().text()});
    }
    normalised = std::move(*checked);
  }
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    // The change takes effect only once it is on disk.
    Persisted next = p_;
    if (selected) next.selected = *selected;
    if (auto_connect) next.auto_connect = *auto_connect;
    if (normalised) next.routing = std::move(*normalised);
    OMBRIX_RETURN_IF_ERROR(SaveLocked(next));
    p_ = std::move(next);
    BumpLocked();
    connected = state_ == ConnectionState::kConnected;
  }
  if (connected) {
    if (auto err = Apply(ctx); !err.ok()) {
      Teardown();
      return ipc::AsError(Fail(err));
    }
  }
  return {};
}

}  // namespace ombrix::daemon
