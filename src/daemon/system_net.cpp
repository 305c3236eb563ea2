#include "daemon/system_net.h"

namespace ombrix::daemon {

namespace {
const base::Error& ErrNoNetworkSetup =
    base::Sentinel("this build cannot configure the tunnel interface yet");
}  // namespace

base::Result<daemon::Binding> SystemNet::Binding() {
  return base::Error::Wrap("default route", ErrNoNetworkSetup);
}

base::Error SystemNet::Up(const Tunnel& tun) {
  return base::Error::Wrap("tun " + tun.name, ErrNoNetworkSetup);
}

}  // namespace ombrix::daemon
