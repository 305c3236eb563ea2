// The production network adapter. The tunnel interface's configuration arrives with the
// network package; until then every step says so, and a connect fails as a network problem.
#pragma once

#include "daemon/net.h"

namespace ombrix::daemon {

class SystemNet : public Net {
 public:
  base::Result<daemon::Binding> Binding() override;
  base::Error Up(const Tunnel& tun) override;
  void Down(const Tunnel&) override {}  // the interface goes away with the core
  std::vector<std::string> SystemDNS() override { return {}; }
};

}  // namespace ombrix::daemon
