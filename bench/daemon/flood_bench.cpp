// What an unprivileged local user can do to a running ombrixd by opening connections and
// never finishing them: the service's resident size and descriptors, and how long root's own
// status request takes meanwhile.
//
//   flood_bench [--ombrixd PATH] [--slow N] [--idle M] [--nofile L]
//
// The flooding user is "nobody" (uid 65534), which has no login session, so the service
// refuses it. Two floods, each held while the service is measured:
//   slow:  N connections that send a settings request's header promising a body just under
//          the request limit and then all of that body but its last byte, beside N whose header
//          promises 100 bytes that never come;
//   idle:  M connections that send nothing at all.
// The service runs with a descriptor limit of L (default 4096); M defaults to L + 1000.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

using namespace ombrix::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kNobody = 65534;
constexpr size_t kNearLimit = (16 << 20) - 1024;

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends what it can of `bytes` within `limit`; the number of bytes the service took.
size_t SendFor(int fd, const std::string& bytes, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  size_t sent = 0;
  while (sent < bytes.size() && Clock::now() < deadline) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return sent;
}

// What became of one flooding connection: the status the service answered with, "closed"
// when it hung up without one, "open" when it still holds the connection.
std::string Fate(int fd) {
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
  if (n > 12 && std::strncmp(buf, "HTTP/1.1 ", 9) == 0) return std::string(buf + 9, 3);
  if (n == 0 || (n < 0 && errno != EAGAIN)) return "closed";
  return "open";
}

struct Flood {
  pid_t pid = -1;
  int ready = -1;  // the flooder writes one line once every connection is under way
  int go = -1;     // closing it asks the flooder for its tally and ends it
};

// Runs `body` as nobody in a child; it reports on `out` and waits for `in` to close.
template <class Body>
Flood Fork(Body body) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    body(up[1], down[0]);
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  return {pid, up[0], down[1]};
}

std::string Tally(const std::vector<int>& fds) {
  std::map<std::string, int> fates;
  for (int fd : fds) ++fates[Fate(fd)];
  std::string out;
  for (const auto& [fate, n] : fates) out += fate + "×" + std::to_string(n) + " ";
  return out;
}

// The flooder's half: sends its tally once asked, then ends.
void Report(int out, int in, const std::string& line, const std::vector<int>& fds) {
  std::string ready = line + "\n";
  (void)!write(out, ready.data(), ready.size());
  char byte;
  (void)!read(in, &byte, 1);
  std::string tally = Tally(fds) + "\n";
  (void)!write(out, tally.data(), tally.size());
}

std::string Line(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

struct Probe {
  std::vector<double> ms;
  int failed = 0;
};

// Root's status requests, one after another, each allowed 5 seconds.
Probe RootStatus(const Service& service, int count) {
  Probe p;
  for (int i = 0; i < count; ++i) {
    Answer a = Once(service.socket(), Request("GET", "/v1/status"), std::chrono::seconds(5));
    if (a.status == 200) {
      p.ms.push_back(a.ms);
    } else {
      ++p.failed;
    }
  }
  return p;
}

void Measure(const char* phase, const Service& service, long base_rss, Flood flood,
             std::chrono::seconds hold) {
  std::string started = Line(flood.ready);
  std::this_thread::sleep_for(hold);
  long rss = RssKiB(service.pid());
  int fds = OpenDescriptors(service.pid());
  Probe root = RootStatus(service, 10);
  close(flood.go);
  std::string tally = Line(flood.ready);
  waitpid(flood.pid, nullptr, 0);
  close(flood.ready);
  std::printf("%s: %s\n", phase, started.c_str());
  std::printf("  after %llds: service rss %.1f MiB (%+.1f), descriptors %d\n",
              (long long)hold.count(), rss / 1024.0, (rss - base_rss) / 1024.0, fds);
  std::printf("  root status ms min/median/max: %s, %d of 10 over 5 s\n", Spread(root.ms).c_str(),
              root.failed);
  std::printf("  flooding connections then: %s\n", tally.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ombrixd;
  int slow = 60, idle = -1;
  rlim_t nofile = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--ombrixd") ombrixd = argv[i + 1];
    if (flag == "--slow") slow = std::atoi(argv[i + 1]);
    if (flag == "--idle") idle = std::atoi(argv[i + 1]);
    if (flag == "--nofile") nofile = rlim_t(std::atol(argv[i + 1]));
  }
  if (idle < 0) idle = int(nofile) + 1000;
  if (geteuid() != 0) {
    std::fprintf(stderr, "flood_bench runs as root: it floods as another user\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  Service service(ombrixd, nofile);
  if (!service.running()) {
    std::fprintf(stderr, "%s did not start\n", service.program().c_str());
    return 1;
  }
  long base_rss = SettledRss(service.pid());
  Probe quiet = RootStatus(service, 10);
  std::printf("ombrixd: %s (descriptor limit %lu)\n", service.program().c_str(),
              (unsigned long)nofile);
  std::printf("quiet: service rss %.1f MiB, descriptors %d, root status ms min/median/max %s\n",
              base_rss / 1024.0, OpenDescriptors(service.pid()), Spread(quiet.ms).c_str());

  const std::string socket = service.socket();
  Measure("slow", service, base_rss, Fork([&](int out, int in) {
            std::vector<int> fds;
            std::string big_head =
                "PUT /v1/settings HTTP/1.1\r\nHost: ombrixd\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(kNearLimit) + "\r\n\r\n";
            std::string body(kNearLimit - 1, ' ');
            size_t taken = 0;
            for (int i = 0; i < slow; ++i) {
              int fd = Connect(socket);
              if (fd < 0) continue;
              fds.push_back(fd);
              SendFor(fd, big_head, std::chrono::seconds(1));
              taken += SendFor(fd, body, std::chrono::seconds(1));
            }
            for (int i = 0; i < slow; ++i) {
              int fd = Connect(socket);
              if (fd < 0) continue;
              fds.push_back(fd);
              SendFor(fd,
                      "PUT /v1/settings HTTP/1.1\r\nHost: ombrixd\r\nContent-Length: 100\r\n\r\n",
                      std::chrono::seconds(1));
            }
            Report(out, in,
                   std::to_string(fds.size()) + " connections, " + std::to_string(taken >> 20) +
                       " MiB of bodies taken by the service",
                   fds);
          }),
          std::chrono::seconds(12));

  Measure("idle", service, base_rss, Fork([&](int out, int in) {
            std::vector<int> fds;
            int refused = 0;
            for (int i = 0; i < idle; ++i) {
              int fd = Connect(socket);
              if (fd < 0) {
                ++refused;
                continue;
              }
              fds.push_back(fd);
            }
            Report(out, in,
                   std::to_string(fds.size()) + " connections, " + std::to_string(refused) +
                       " not connected",
                   fds);
          }),
          std::chrono::seconds(3));
  return service.running() ? 0 : 1;
}
