// The tunnel device: file descriptors that read and write whole IP packets, one per queue.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace ombrix::core {

struct TunDevice {
  // One per queue; the kernel keeps each flow's packets to one queue.
  std::vector<int> fds;
  // Each packet carries a virtio-net header in front and may be an offload super-packet.
  bool vnet = false;
  bool udp_offload = false;  // UDP super-packets too (the kernel has USO)
};

// Opens (creating when missing) the tunnel device `name`, non-blocking, with up to `queues`
// queues (one where the device exists without them). With `offload` it asks for virtio-net
// headers and TCP segmentation offloads, and falls back to plain packets where the kernel has
// none.
base::Result<TunDevice> OpenTun(const std::string& name, bool offload, unsigned queues = 1);
void CloseTun(TunDevice& dev);

}  // namespace ombrix::core
