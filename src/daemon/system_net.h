// The production network adapter: the tunnel interface and the machine's network facts through
// the tunnel-interface package.
#pragma once

#include <filesystem>
#include <memory>

#include "base/log.h"
#include "daemon/net.h"
#include "netcfg/netcfg.h"

namespace ombrix::daemon {

class SystemNet : public Net, public NetChanges {
 public:
  // What the resolver was before Up is kept in `state_dir` until Down puts it back.
  SystemNet(const std::filesystem::path& state_dir, std::shared_ptr<base::Logger> log);

  base::Result<daemon::Binding> Binding() override;
  base::Error Up(const Tunnel& tun) override;
  void Down(const Tunnel& tun) override;
  std::vector<std::string> SystemDNS() override;
  bool WaitChange(const base::Context& ctx) override;

  // Puts back what a service that ended without Down left configured.
  void RestoreAfterCrash();

 private:
  netcfg::Options options_;
  std::shared_ptr<base::Logger> log_;
  std::unique_ptr<netcfg::RouteWatch> watch_;  // opened by the first WaitChange
};

}  // namespace ombrix::daemon
