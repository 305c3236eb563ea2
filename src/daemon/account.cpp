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

base::Error Daemon::prepare(const base::Context& ctx) {
  if (!src_->Session()) return ErrSignedOut;
  base::Error err = reload(ctx);
  size_t held;
  {
    std::lock_guard lock(mu_);
    held = servers_.size();
  }
  if (!err.ok()) {
    if (!offline(err) || held == 0) return err;
    log_->Warn("connect-api unreachable, using the saved servers", "err", err);
  }
  if (held == 0) return ErrNoServers;
  return {};
}

base::Error Daemon::reload(const base::Context& ctx) {
  auto [limited, cancel] = ctx.WithTimeout(40s);
  base::Error err = [&, &limited = limited]() -> base::Error {
    OMBRIX_ASSIGN_OR_RETURN(auto me, call(limited, [this](const base::Context& c) { return api_.Me(c); }));
    if (!me.Access.Active) {
      std::lock_guard lock(mu_);
      me_ = me;
      bumpLocked();
      return accessError(me.Access.Reason);
    }
    auto device = ensureDevice(limited, me);
    if (!device.ok()) return device.error();
    auto configs = call(limited, [this, id = device->ID](const base::Context& c) {
      return api_.CoreConfigs(c, id);
    });
    if (!configs.ok()) return configs.error();
    OMBRIX_ASSIGN_OR_RETURN(auto servers, corecfg::ParseServers(configs->Body));

    std::lock_guard lock(mu_);
    me_ = std::move(me);
    device_ = std::move(*device);
    servers_ = std::move(servers);
    p_.Servers = std::move(configs->Body);
    refreshed_ = base::Time::Now();
    bumpLocked();
    return persistLocked();
  }();
  cancel();
  return err;
}

base::Result<api::Device> Daemon::ensureDevice(const base::Context& ctx, const api::Me& me) {
  std::string device_id, install_id;
  {
    std::lock_guard lock(mu_);
    device_id = p_.DeviceID;
    install_id = p_.InstallID;
  }
  for (const api::Device& d : me.Devices) {
    if (d.ID != device_id) continue;
    if (!d.WithinLimit) return ErrDeviceOverLimit;
    return d;
  }
  // Never registered, or removed on the account meanwhile.
  std::string name = HostName();
  if (name.empty()) name = kPlatform;
  auto created = call(ctx, [&](const base::Context& c) {
    return api_.CreateDevice(c, name, kPlatform, install_id);
  });
  if (!created.ok()) return created.error();
  {
    std::lock_guard lock(mu_);
    p_.DeviceID = created->ID;
  }
  log_->Info("device", "id", created->ID, "name", created->Name);
  return created;
}

base::Error Daemon::Refresh(const base::Context& ctx) {
  std::lock_guard op(op_);
  if (!src_->Session()) return ipc::AsError(fail(ErrSignedOut));
  if (auto err = reload(ctx); !err.ok()) {
    if (err.As<AccessFailure>() != nullptr && State() == "connected") teardown();
    return ipc::AsError(fail(err));
  }
  if (State() == "connected") {
    if (auto err = apply(); !err.ok()) {
      teardown();
      return ipc::AsError(fail(err));
    }
  }
  clearError();
  return {};
}

base::Error Daemon::Update(const std::optional<std::string>& selected,
                           const std::optional<bool>& auto_connect,
                           const std::optional<ipc::Routing>& routing) {
  std::lock_guard op(op_);
  // Checking a large rule set takes a while; status reads go on meanwhile.
  std::optional<ipc::Routing> normalised;
  if (routing) {
    auto checked = routing::CheckAll(*routing);
    if (!checked.ok()) {
      return ipc::AsError(
          ipc::Problem{std::string(ipc::code::InvalidRule), checked.error().text()});
    }
    normalised = std::move(*checked);
  }
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    // The change takes effect only once it is on disk.
    Persisted next = p_;
    if (selected) next.Selected = *selected;
    if (auto_connect) next.AutoConnect = *auto_connect;
    if (normalised) next.Routing = std::move(*normalised);
    OMBRIX_RETURN_IF_ERROR(saveLocked(next));
    p_ = std::move(next);
    bumpLocked();
    connected = state_ == "connected";
  }
  if (connected) {
    if (auto err = apply(); !err.ok()) {
      teardown();
      return ipc::AsError(fail(err));
    }
  }
  return {};
}

}  // namespace ombrix::daemon
