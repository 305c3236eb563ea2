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

// One queue of the device; -1 with errno set when the kernel refuses it, and `what` naming
// the step that failed.
int OpenQueue(const std::string& name, short flags, std::string& what) {
  what = "/dev/net/tun";
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  what = name;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_flags = flags;
  if (::ioctl(fd, TUNSETIFF, &req) < 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

base::Result<TunDevice> OpenTun(const std::string& name, bool offload, unsigned queues) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return base::Errorf("tun: invalid interface name \"{}\"", name);
  }
  short flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  TunDevice dev;
  std::string what;
  int fd = queues > 1 ? OpenQueue(name, short(flags | IFF_MULTI_QUEUE), what) : -1;
  if (fd >= 0) {
    flags = short(flags | IFF_MULTI_QUEUE);
  } else {
    // A device that already exists with a single queue keeps it.
    fd = OpenQueue(name, flags, what);
    if (fd < 0) return Fail(what);
    queues = 1;
  }
  dev.fds.push_back(fd);
  // Further queues are a gain, never a need: the device works with those it got.
  while (dev.fds.size() < queues) {
    int more = OpenQueue(name, flags, what);
    if (more < 0) break;
    dev.fds.push_back(more);
  }
  if (!offload) return dev;
  int hdr = int(packet::VnetHeader::kSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0) {
    auto e = Fail("virtio-net header");
    CloseTun(dev);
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
  for (int fd : dev.fds) ::close(fd);
  dev.fds.clear();
}

}  // namespace ombrix::core
