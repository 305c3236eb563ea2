// What the daemon needs of the tunnel interface and the machine's network.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombrix::daemon {

// The tunnel interface the core creates and the daemon configures.
struct Tunnel {
  std::string name;  // kTunnelName
  std::string dns;   // the tunnel's own DNS server, "172.19.0.2"
};

// The interface that carries the default route, and the socket mark for bound outbounds.
struct Binding {
  int mark = 0;
  std::string interface_name;
};

class Net {
 public:
  virtual ~Net() = default;
  virtual base::Result<daemon::Binding> Binding() = 0;
  virtual base::Error Up(const Tunnel& tun) = 0;
  virtual void Down(const Tunnel& tun) = 0;
  virtual std::vector<std::string> SystemDNS() = 0;
};

// Offered by a Net that hears of the machine's route and link changes as they happen, so the
// network watch need not wait for its next tick.
class NetChanges {
 public:
  virtual ~NetChanges() = default;
  // True when the routes or links may have changed; false when `ctx` ended or changes cannot
  // be heard (then the periodic watch alone is left).
  virtual bool WaitChange(const base::Context& ctx) = 0;
};

}  // namespace ombrix::daemon
