/*
 * Runs a daemon and its local API on background threads inside the test process. Start builds the
 * daemon, listens and serves; RunLoop, which needs a started daemon, adds the main loop on a
 * thread of its own. Stop ends the loop first, then serving, and finally polls until no task owns
 * the daemon. Log lines arrive from those threads, so the kept text is guarded by a mutex.
 */
#include "served_daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/local_api.h"
#include "ipc/transport.h"

namespace ombrix::testing {

using namespace std::chrono_literals;

base::Error ServedDaemon::Start(daemon::Options o, const std::string& socket) {
  o.log = std::make_shared<base::Logger>(base::Level::kDebug, [this](std::string_view line) {
    // Called before mu_ is taken, so the hook may itself call log() without blocking on that
    // mutex.
    if (on_log_) on_log_(line);
    std::lock_guard lock(mu_);
    log_ += line;
  });
  auto d = daemon::Daemon::New(std::move(o));
  if (!d.ok()) return base::Error::Wrap("daemon", d.error());
  daemon_ = *d;
  auto listener = ipc::Listen(socket);
  if (!listener.ok()) return base::Error::Wrap("listen", listener.error());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  stop_serving_ = std::move(cancel);
  served_ =
      std::async(std::launch::async, [d = daemon_, ctx = ctx, l = std::move(*listener)]() mutable {
        return daemon::LocalApi(d).Serve(ctx, std::move(l));
      });
  return {};
}

void ServedDaemon::RunLoop() {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  stop_loop_ = std::move(cancel);
  looped_ = std::async(std::launch::async, [d = daemon_, ctx = ctx] { d->Run(ctx); });
}

void ServedDaemon::Stop() {
  stop_loop_ = {};
  // A future is no longer valid after get(), which is why a second Stop passes through here and
  // the serving step without waiting.
  if (looped_.valid()) looped_.get();
  stop_serving_ = {};
  if (served_.valid()) {
    EXPECT_TRUE(served_.get().ok());
  }
  if (!daemon_) return;
  daemon_->CancelLogin();
  // Expires when the last shared owner lets go. A caller that keeps its own copy of daemon() must
  // drop it before Stop, or the wait runs its full 30 seconds and fails.
  std::weak_ptr<daemon::Daemon> gone = daemon_;
  daemon_.reset();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!gone.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone.expired()) << "a daemon task is still running";
}

std::string ServedDaemon::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace ombrix::testing
