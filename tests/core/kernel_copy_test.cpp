// The in-kernel copy between sockets: every byte arrives, and what it hands to the
// destination leaves at once. A byte held back for more to come stalls each small exchange
// of a relayed connection by TCP's cork timer.
#include "core/kernel_copy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace ombrix::core {
namespace {

// Both ends of a loopback TCP connection, without delay on either; closed on destruction.
struct TcpPair {
  int a = -1, b = -1;
  TcpPair() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(l);
    int one = 1;
    for (int fd : {a, b}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(a, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TcpPair() {
    ::close(a);
    ::close(b);
  }
};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

TEST(KernelCopy, HandsEverythingOnAtOnce) {
  // Within one segment and one byte over a loopback segment; more would wait on the
  // receiver's window instead.
  for (size_t size : {size_t(1), size_t(64), size_t(65536 + 1)}) {
    SCOPED_TRACE(size);
    auto copy = KernelCopy::Make();
    ASSERT_NE(copy, nullptr);
    TcpPair from, to;
    ASSERT_GE(from.b, 0);
    ASSERT_GE(to.b, 0);
    std::string sent(size, '\0');
    for (size_t i = 0; i < size; ++i) sent[i] = char('a' + i % 23);
    ::fcntl(from.b, F_SETFL, O_NONBLOCK);
    ::fcntl(to.a, F_SETFL, O_NONBLOCK);
    std::jthread sender([&] { ::send(from.a, sent.data(), size, MSG_NOSIGNAL); });

    std::string got;
    int64_t moved = 0;
    while (moved < int64_t(size)) {
      ASSERT_TRUE(Readable(from.b));
      auto in = copy->Fill(from.b);
      ASSERT_EQ(in.status, KernelCopy::Status::kMoved);
      moved += in.bytes;
      while (copy->pending() > 0) {
        auto out = copy->Drain(to.a);
        if (out.status == KernelCopy::Status::kWouldBlock) {
          // The receiver's window is full: take what has arrived to make room.
          char buf[65536];
          ssize_t n = ::recv(to.b, buf, sizeof buf, 0);
          ASSERT_GT(n, 0);
          got.append(buf, size_t(n));
          continue;
        }
        ASSERT_EQ(out.status, KernelCopy::Status::kMoved);
      }
      int unsent = -1;
      ASSERT_EQ(::ioctl(to.a, SIOCOUTQNSD, &unsent), 0);
      EXPECT_EQ(unsent, 0) << "bytes held back in the destination's send queue";
    }
    while (got.size() < size) {
      char buf[65536];
      ssize_t n = ::recv(to.b, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "only " << got.size() << " bytes arrived";
      got.append(buf, size_t(n));
    }
    sender.join();  // the bytes are all here, so the send has returned
    EXPECT_EQ(got, sent);
  }
}

}  // namespace
}  // namespace ombrix::core
