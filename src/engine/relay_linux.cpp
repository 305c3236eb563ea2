/*
 * Carries bytes between one accepted loopback client and a connection obtained from the dialler,
 * on a thread that the constructor starts. Start makes the listening socket and an eventfd; the
 * thread then accepts, dials and pumps, in that order. The client side gets its socket from
 * BoundLoopbackSocket, passes the port to ExpectPeer and only then connects, since a connection
 * from an unexpected port is closed. The destructor signals the eventfd, which the polls watch,
 * and joins the thread.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/relay.h"

namespace ombrix::engine {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

class LinuxRelay : public Relay {
 public:
  LinuxRelay(int listener, int wake, Dialer dial)
      : listener_(listener), wake_(wake), port_(LocalPort(listener)), dial_(std::move(dial)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LinuxRelay() override {
    // The eventfd is not read anywhere, so it stays readable and later polls in the thread see the
    // stop too. The descriptors are closed only after the join, because the thread still uses them
    // until then.
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(listener_);
    close(wake_);
  }

  uint16_t Port() const override { return port_; }
  void ExpectPeer(uint16_t peer_port) override { peer_ = peer_port; }
  base::Error DialError() override {
    std::lock_guard lock(mu_);
    return dial_err_;
  }

 private:
  // Waits until `fd` is readable; false when woken to stop.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int n = poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop is tested before success, so it wins over a client that arrives at the same
      // moment.
      if (n < 0 || (p[1].revents & POLLIN)) return false;
      return true;
    }
  }

  // Sleeps about `ms`; false when woken to stop.
  bool pause(int ms) {
    pollfd p{wake_, POLLIN, 0};
    return poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN);
  }

  int AcceptClient() {
    for (;;) {
      if (!WaitReadable(listener_)) return -1;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int c = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) {
        // The client stays readable in the backlog: without a pause this loop would spin
        // for as long as the process is out of descriptors or memory.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && !pause(100)) {
          return -1;
        }
        continue;
      }
      // While `peer_` is still 0 no connection passes, whatever its port.
      if (peer_ != 0 && ntohs(from.sin_port) == peer_ &&
          from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        return c;
      }
      close(c);
    }
  }

  // Copies bytes both ways until either side ends or the relay stops.
  void pump(int a, int b) {
    char buf[16384];
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      // poll skips a negative descriptor, so a finished direction drops out while the other goes
      // on; the loop ends once both are finished.
      pollfd p[3] = {
          {a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = poll(p, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[2].revents & POLLIN)) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t got = read(from, buf, sizeof buf);
        if (got <= 0) {
          // End of input or a read error is passed on as a half close: the other side sees the end
          // of the data but can still send its answer.
          shutdown(to, SHUT_WR);
          (i == 0 ? a_open : b_open) = false;
          continue;
        }
        for (ssize_t off = 0; off < got;) {
          // send may take only part of the buffer, hence the loop; MSG_NOSIGNAL turns a closed
          // peer into an error instead of SIGPIPE.
          ssize_t put = send(to, buf + off, size_t(got - off), MSG_NOSIGNAL);
          if (put <= 0) return;
          off += put;
        }
      }
    }
  }

  void run() {
    int client = AcceptClient();
    if (client < 0) return;
    auto conn = dial_();
    if (!conn.ok()) {
      // The error is stored before the client is closed, so a caller that sees its connection drop
      // can already read it from DialError.
      std::lock_guard lock(mu_);
      dial_err_ = conn.error();
    } else {
      pump(client, conn->fd());
    }
    close(client);
  }

  const int listener_, wake_;
  const uint16_t port_;
  Dialer dial_;
  std::atomic<uint16_t> peer_{0};
  std::mutex mu_;
  base::Error dial_err_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::Start(Dialer dial) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("relay: socket: {}", std::strerror(errno));
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    // close may overwrite errno, so the value is saved first.
    int e = errno;
    close(fd);
    return base::Errorf("relay: listen: {}", std::strerror(e));
  }
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return base::Errorf("relay: eventfd: {}", std::strerror(e));
  }
  return std::unique_ptr<Relay>(std::make_unique<LinuxRelay>(fd, wake, std::move(dial)));
}

// `port` is written only on success, and the caller then owns the descriptor.
int BoundLoopbackSocket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  port = LocalPort(fd);
  return fd;
}

}  // namespace ombrix::engine
