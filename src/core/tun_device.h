// The tunnel device: a file descriptor that reads and writes whole IP packets.
#pragma once

#include <string>

#include "base/result.h"

namespace ombrix::core {

struct TunDevice {
  int fd = -1;
  // Each packet carries a virtio-net header in front and may be an offload super-packet.
  bool vnet = false;
  bool udp_offload = false;  // UDP super-packets too (the kernel has USO)
};

// Opens (creating when missing) the tunnel device `name`, non-blocking. With `offload` it asks
// for virtio-net headers and TCP segmentation offloads, and falls back to plain packets where
// the kernel has none.
base::Result<TunDevice> OpenTun(const std::string& name, bool offload);
void CloseTun(TunDevice& dev);

}  // namespace ombrix::core
