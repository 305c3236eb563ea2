// What the service needs of the system, tried under the unit's sandbox (tests/packaging/
// sandbox.sh): a tunnel interface created and brought up, and the program behind a local TCP
// connection found when that program belongs to another user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/process_lookup.h"

namespace ombrix {
namespace {

TEST(Sandbox, TheTunnelInterfaceComesUp) {
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(tun, 0) << std::strerror(errno);
  ifreq ifr{};
  // IFF_NO_PI leaves out the packet information header that would otherwise precede each packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "ombrix-probe", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(tun, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // TUNSETIFF leaves the interface name in `ifr`, so the same structure now asks for its flags.
  // They overwrite the TUN flags in it, and IFF_UP is then added to what the interface already
  // has. `tun` stays open meanwhile, because the interface is not persistent and goes away with
  // it.
  ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
  ifr.ifr_flags |= IFF_UP;
  EXPECT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
  ::close(s);
  ::close(tun);
}

TEST(Sandbox, TheProgramOfAnotherUsersConnectionIsFound) {
  const char* port = std::getenv("OMBRIX_PROBE_PORT");  // curl as nobody connects there
  if (port == nullptr) GTEST_SKIP() << "run through sandbox.sh";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(std::atoi(port)));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Bounds the wait to 30 seconds, so that accept4 cannot block for good when the other side never
  // connects.
  pollfd wait{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 30000), 1) << "nobody connected";
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  sockaddr_in peer{}, self{};
  socklen_t len = sizeof peer;
  ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof self;
  ::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &len);
  // Seen from the accepted socket, the peer is the client and the own address the server. Ports
  // are converted to host order, while the address bytes are copied in network order.
  core::TcpEnd client, server;
  std::memcpy(client.addr.data(), &peer.sin_addr, 4);
  client.port = ntohs(peer.sin_port);
  std::memcpy(server.addr.data(), &self.sin_addr, 4);
  server.port = ntohs(self.sin_port);
  // The client end comes first: the expected answer is the program that connected, not this test,
  // which holds the server end.
  EXPECT_EQ(core::ProgramOfConnection(client, server), "/usr/bin/curl");
  ::close(conn);
  ::close(listener);
}

}  // namespace
}  // namespace ombrix
