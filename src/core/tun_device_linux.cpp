#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/packet.h"
#include "core/tun_device.h"

namespace ombrix::core {

namespace {

base::Error Fail(const std::string& what) {
  return base::Errorf("tun: {}: {}", what, std::strerror(errno));
}

}  // namespace

base::Result<TunDevice> OpenTun(const std::string& name, bool offload) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return base::Errorf("tun: invalid interface name \"{}\"", name);
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail("/dev/net/tun");
  TunDevice dev{fd};
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &req) < 0) {
    auto e = Fail(name);
    ::close(fd);
    return e;
  }
  if (!offload) return dev;
  int hdr = int(packet::VnetHeader::kSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0) {
    auto e = Fail("virtio-net header");
    ::close(fd);
    return e;
  }
  unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
#if defined(TUN_F_USO4) && defined(TUN_F_USO6)
  if (::ioctl(fd, TUNSETOFFLOAD, tcp | TUN_F_USO4 | TUN_F_USO6) == 0) {
    dev.vnet = dev.udp_offload = true;
    return dev;
  }
#endif
  if (::ioctl(fd, TUNSETOFFLOAD, tcp) == 0) {
    dev.vnet = true;
    return dev;
  }
  // No offloads at all: the header stays (the flag is fixed once the device is set up), and
  // every packet arrives whole and checksummed.
  dev.vnet = true;
  return dev;
}

void CloseTun(TunDevice& dev) {
  if (dev.fd >= 0) ::close(dev.fd);
  dev.fd = -1;
}

}  // namespace ombrix::core
