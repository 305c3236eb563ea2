// What the daemon needs of the tunnel interface and the machine's network.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace ombrix::daemon {

// The tunnel interface the core creates and the daemon configures.
struct Tunnel {
  std::string name;  // "Ombrix Connect"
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

}  // namespace ombrix::daemon
