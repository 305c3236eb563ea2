#include "service.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace ombrix::connect::testing {

int Service::Next() {
  static std::atomic<int> next{0};
  return next++;
}

base::Error Service::Start() {
  std::filesystem::create_directories(dir() / "state");
  daemon::Options o;
  o.Version = "v0.5.2";
  o.StateDir = dir() / "state";
  o.Core = core_;
  o.Net = net_;
  o.GeositeSource = "none";
  o.WatchInterface = daemon::Duration(-1);
  // Closed ports on this machine unless a test brings its own providers.
  o.Auth.Issuer = "https://127.0.0.1:9";
  o.APIBase = "https://127.0.0.1:9/api";
  o.Log = std::make_shared<base::Logger>(base::Level::Debug, [this](std::string_view line) {
    std::lock_guard lock(log_mu_);
    log_ += line;
  });
  if (config_.customize) config_.customize(o);
  auto d = daemon::Daemon::New(std::move(o));
  if (!d.ok()) return base::Error::Wrap("daemon", d.error());
  daemon_ = *d;
  auto listener = ipc::Listen(socket_);
  if (!listener.ok()) return base::Error::Wrap("listen", listener.error());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel_ = cancel;
  served_ =
      std::async(std::launch::async, [d = daemon_, ctx = ctx, l = std::move(*listener)]() mutable {
        return d->Serve(ctx, std::move(l));
      });
  return {};
}

void Service::Stop() {
  if (cancel_) cancel_();
  cancel_ = nullptr;
  if (served_.valid()) served_.get();
  // Tasks the daemon started (a sign-in's completion) hold it; wait for them, so none
  // outlives what it talks to.
  std::weak_ptr<daemon::Daemon> gone = daemon_;
  if (daemon_) daemon_->CancelLogin();
  daemon_.reset();
  for (int i = 0; i < 3000 && !gone.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

std::string Service::log() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

}  // namespace ombrix::connect::testing
