// Route and link announcements from a NETLINK_ROUTE socket joined to their groups.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netcfg/netcfg.h"

namespace ombrix::netcfg {

namespace {

base::Error Errno(const char* what) {
  return base::Errorf("route watch: {}: {}", what, std::strerror(errno));
}

class NetlinkWatch : public RouteWatch {
 public:
  explicit NetlinkWatch(int fd) : fd_(fd) {}
  ~NetlinkWatch() override { ::close(fd_); }

  base::Result<bool> Wait(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, int(timeout.count()));
    if (n < 0 && errno == EINTR) return false;
    if (n < 0) return Errno("poll");
    if (n == 0) return false;
    // The content does not matter: whoever waits looks at the routes afresh.
    char buf[16384];
    for (;;) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (got >= 0) continue;
      if (errno == EINTR) continue;
      // ENOBUFS: announcements were lost, which still means something changed.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return true;
      return Errno("recv");
    }
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<RouteWatch>> RouteWatch::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Errno("socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    auto e = Errno("bind");
    ::close(fd);
    return e;
  }
  return std::unique_ptr<RouteWatch>(new NetlinkWatch(fd));
}

}  // namespace ombrix::netcfg
