// Sign-in and sign-out. The browser sign-in client arrives with the identity work; until
// then a sign-in cannot start, and sign-out works on what the service holds.
#include "daemon/daemon.h"
#include "daemon/failures.h"

namespace ombrix::daemon {

base::Result<std::string> Daemon::BeginLogin(const base::Context&) {
  return base::Error::New("sign-in: this build has no sign-in client");
}

void Daemon::CancelLogin() {
  // No sign-in can be pending without a sign-in client; cancelling nothing succeeds.
}

base::Error Daemon::PasteLogin(const base::Context&, const std::string&) {
  return ipc::AsError(ipc::Fixed(ipc::code::NoLogin));
}

base::Error Daemon::Logout(const base::Context&, bool forget) {
  (void)Disconnect();
  std::lock_guard op(op_);
  bool remove_device = false;
  {
    std::lock_guard lock(mu_);
    remove_device = forget && !p_.DeviceID.empty() && signedInLocked();
  }
  // Removing the device from the account needs the account API.
  if (remove_device) return ipc::AsError(fail(ErrNoAccountClient));
  saveSession(std::nullopt);
  std::lock_guard lock(mu_);
  servers_.clear();
  p_.Servers.clear();
  if (forget) p_.DeviceID.clear();
  err_.clear();
  errCode_.clear();
  bumpLocked();
  return persistLocked();
}

}  // namespace ombrix::daemon
