// Sign-in through the browser, completion from a pasted address, and sign-out.
#include <thread>

#include "daemon/account_call.h"
#include "daemon/daemon.h"
#include "daemon/failures.h"

namespace ombrix::daemon {

// Begins a new sign-in in place of any pending one and returns its address at once. The outcome is
// awaited on a detached thread, which holds a shared pointer to the daemon and uses a detached
// context, so neither has to outlast this call for the wait to go on.
base::Result<std::string> Daemon::BeginLogin(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (login_) login_->Cancel();
  }
  auto login = o_.auth.Begin();
  if (!login.ok()) return base::Error::Wrap("sign-in", login.error());
  {
    std::lock_guard lock(mu_);
    login_ = *login;
    BumpLocked();
  }
  std::thread([self = shared_from_this(), ctx = ctx.Detached(), l = *login] {
    self->AwaitLogin(ctx, l);
  }).detach();
  return (*login)->URL();
}

void Daemon::AwaitLogin(const base::Context& ctx, std::shared_ptr<auth::Login> login) {
  auto [limited, cancel] = ctx.WithTimeout(o_.login_limit);
  auto tokens = login->Wait(limited);
  cancel();
  // The session is stored before the pending sign-in goes away, so no status shows the
  // sign-in ended without it: that combination means the sign-in failed.
  if (tokens.ok()) {
    std::string email = tokens->email;
    src_->Set(std::move(*tokens));
    log_->Info("signed in", "email", email);
  }
  bool auto_connect;
  {
    std::lock_guard lock(mu_);
    // Another BeginLogin may have put a newer sign-in here while this one was waiting; the
    // comparison leaves that one pending.
    if (login_ == login) {
      login_.reset();
      BumpLocked();
    }
    auto_connect = p_.auto_connect;
  }
  if (!tokens.ok()) {
    log_->Info("sign-in ended", "err", tokens.error());
    return;
  }
  // Either way the outcome lands in the status; nobody waits for it here.
  if (auto_connect) {
    (void)Connect(ctx);
  } else {
    (void)Refresh(ctx);
  }
}

base::Error Daemon::PasteLogin(const base::Context& ctx, const std::string& address) {
  std::shared_ptr<auth::Login> login;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied under the lock and used after it, so mu_ is not held while Paste runs
    // and the sign-in stays alive even if login_ is replaced.
    login = login_;
  }
  if (!login) return ipc::AsError(ipc::Fixed(ipc::code::kNoLogin));
  if (auto err = login->Paste(ctx, address); !err.ok()) {
    return ipc::AsError(ipc::Problem{std::string(ipc::code::kBadRedirect), err.text()});
  }
  return {};
}

void Daemon::CancelLogin() {
  std::lock_guard lock(mu_);
  if (login_) login_->Cancel();
}

// Ends the connection first, then deletes the device if asked, revokes the session and clears the
// local record. Deletion and revocation come before the session is dropped because both still need
// it.
base::Error Daemon::Logout(const base::Context& ctx, bool forget) {
  (void)Disconnect();
  std::lock_guard op(op_);
  std::string device_id;
  bool signed_in;
  {
    std::lock_guard lock(mu_);
    device_id = p_.device_id;
    signed_in = SignedInLocked();
  }
  if (forget && !device_id.empty() && signed_in) {
    base::Error err = CallAccount(ctx, [this, &device_id](const base::Context& c) {
      return api_.DeleteDevice(c, device_id);
    });
    // A device the account no longer has counts as deleted. Any other failure stops here with the
    // session still stored, so the sign-out can be tried again, while a failed revocation below is
    // only logged.
    if (!err.ok() && !api::IsCode(err, "not_found")) return ipc::AsError(Fail(err));
  }
  if (auto err = o_.auth.Revoke(ctx, src_->Session()); !err.ok()) {
    log_->Warn("revoke", "err", err);
  }
  src_->Set(std::nullopt);

  std::lock_guard lock(mu_);
  account_.Forget();
  p_.servers.clear();
  if (forget) p_.device_id.clear();
  failure_ = {};
  BumpLocked();
  return PersistLocked();
}

}  // namespace ombrix::daemon
