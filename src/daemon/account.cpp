// Account synchronisation and settings. The account API client arrives with the sign-in
// work; until then a held session cannot be used and says so.
#include "daemon/daemon.h"
#include "daemon/failures.h"
#include "routing/rules.h"

namespace ombrix::daemon {

base::Error Daemon::prepare(const base::Context&) {
  {
    std::lock_guard lock(mu_);
    if (!signedInLocked()) return ErrSignedOut;
  }
  return ErrNoAccountClient;
}

base::Error Daemon::apply() {
  return base::Error::New("core: this build cannot start a connection yet");
}

base::Error Daemon::Refresh(const base::Context& ctx) {
  std::lock_guard op(op_);
  if (auto err = prepare(ctx); !err.ok()) return ipc::AsError(fail(err));
  clearError();
  return {};
}

base::Error Daemon::Update(const std::optional<std::string>& selected,
                           const std::optional<bool>& auto_connect,
                           const std::optional<ipc::Routing>& routing) {
  std::lock_guard op(op_);
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    std::optional<ipc::Routing> normalised;
    if (routing) {
      auto checked = routing::CheckAll(*routing);
      if (!checked.ok()) {
        return ipc::AsError(
            ipc::Problem{std::string(ipc::code::InvalidRule), checked.error().text()});
      }
      normalised = std::move(*checked);
    }
    if (selected) p_.Selected = *selected;
    if (auto_connect) p_.AutoConnect = *auto_connect;
    if (normalised) p_.Routing = std::move(*normalised);
    bumpLocked();
    if (auto err = persistLocked(); !err.ok()) return err;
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
