#include "service.h"

#include <atomic>
#include <system_error>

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
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

std::string Service::log() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

}  // namespace ombrix::connect::testing
