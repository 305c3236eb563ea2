/*
 * Implements the daemon's network interface on top of netcfg. Up, Down and RestoreAfterCrash share
 * the same options, so all three work with one state folder. Binding and Up return their failures,
 * while Down and RestoreAfterCrash only log theirs.
 */
#include "daemon/system_net.h"

#include "daemon/platform.h"

namespace ombrix::daemon {

SystemNet::SystemNet(const std::filesystem::path& state_dir, std::shared_ptr<base::Logger> log)
    : log_(std::move(log)) {
  options_.state_dir = state_dir;
}

base::Result<daemon::Binding> SystemNet::Binding() {
  OMBRIX_ASSIGN_OR_RETURN(auto iface, netcfg::DefaultInterface(kTunnelName));
  return daemon::Binding{0, std::move(iface)};
}

base::Error SystemNet::Up(const Tunnel& tun) { return netcfg::Up({tun.name, tun.dns}, options_); }

void SystemNet::Down(const Tunnel& tun) {
  if (auto err = netcfg::Down({tun.name, tun.dns}, options_); !err.ok()) {
    log_->Warn("tunnel down", "err", err);
  }
}

std::vector<std::string> SystemNet::SystemDNS() { return netcfg::SystemDNS(options_); }

bool SystemNet::WaitChange(const base::Context& ctx) {
  // The watch stays open between calls and has no lock, so one thread at a time may wait. If
  // opening fails, the next call tries again.
  if (!watch_) {
    auto opened = netcfg::RouteWatch::Open();
    if (!opened.ok()) {
      log_->Warn("network watch", "err", opened.error());
      return false;
    }
    watch_ = std::move(*opened);
  }
  while (!ctx.Done()) {
    // Short waits, so that a stop is noticed soon.
    auto changed = watch_->Wait(std::chrono::milliseconds(250));
    if (!changed.ok()) {
      log_->Warn("network watch", "err", changed.error());
      return false;
    }
    if (*changed) return true;
  }
  return false;
}

void SystemNet::RestoreAfterCrash() {
  if (auto err = netcfg::RestoreAfterCrash(options_); !err.ok()) {
    log_->Warn("restore network settings", "err", err);
  }
}

}  // namespace ombrix::daemon
