// The largest routing the validator allows (200 rules of 2,000 values) on a running ombrixd,
// with many status long-polls waiting: how long the settings change takes, how long root's
// plain status requests take while the polls wake and read the large status, how much the
// service's memory grows, and whether the local API client can read such a status at all.
//
//   large_status_bench [--ombrixd PATH] [--polls N]      (default 200)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ipc/client.h"
#include "service.h"

using namespace ombrix;
using namespace ombrix::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Together these give 200 × 2,000 = 400,000 values in one request body.
constexpr int kRules = 200;
constexpr int kValues = 2000;

// Builds the JSON by hand in one growing string. Rule and value numbers are both part of each
// name, as in r3v17.example.org, so no two of the 400,000 values are equal.
std::string LargestRouting() {
  std::string body = R"({"routing":{"rules":[)";
  for (int r = 0; r < kRules; ++r) {
    if (r > 0) body += ',';
    body += R"({"kind":"domain","action":"direct","values":[)";
    for (int v = 0; v < kValues; ++v) {
      if (v > 0) body += ',';
      body += "\"r" + std::to_string(r) + "v" + std::to_string(v) + ".example.org\"";
    }
    body += "]}";
  }
  return body + "]}}";
}

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A waiting long-poll read to the end of its answer.
struct Poll {
  int fd = -1;
  std::string head;     // the first bytes of the answer
  size_t received = 0;  // bytes of the answer so far
  // Zero also means that the header is not complete yet, and ReadSome goes by that.
  size_t want = 0;      // header and body, once the header is in
  bool done = false;
};

int Dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
  return fd;
}

// Takes at most 64 KiB per call and never blocks, so one long answer can't hold up the other polls
// served by the same loop.
void ReadSome(Poll& p) {
  char buf[1 << 16];
  ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) {
    // EAGAIN only means nothing has arrived yet, so the poll stays open. A closed connection or
    // another error ends it, because no more bytes will come.
    if (n == 0 || errno != EAGAIN) p.done = true;
    return;
  }
  p.received += size_t(n);
  if (p.want == 0) {
    // Bytes are kept only until the header has been parsed. After that they are just counted,
    // which spares the benchmark from holding a copy of the large status for each poll.
    p.head.append(buf, size_t(n));
    auto end = p.head.find("\r\n\r\n");
    auto at = p.head.find("Content-Length: ");
    if (end != std::string::npos && at != std::string::npos && at < end) {
      // The blank line takes 4 bytes and the header name with its colon and space 16. With the
      // blank line at 80 and a length of 1000, the answer ends after 80 + 4 + 1000 = 1084 bytes.
      p.want = end + 4 + std::stoul(p.head.substr(at + 16));
    }
  }
  if (p.want != 0 && p.received >= p.want) p.done = true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ombrixd;
  int polls = 200;
  // Flags are taken in pairs, so a last argument without a partner is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--ombrixd") ombrixd = argv[i + 1];
    if (flag == "--polls") polls = std::atoi(argv[i + 1]);
  }
  Service service(ombrixd);
  if (!service.running()) {
    std::fprintf(stderr, "%s did not start\n", service.program().c_str());
    return 1;
  }
  const std::string& sock = service.socket();
  // Built ahead of the clock's start, so that composing the large body is not counted in the
  // change.
  std::string put = Request("PUT", "/v1/settings", LargestRouting());
  // Has to be read before the polls are sent: they name this version in `after`, and the later
  // settings change is what should wake them.
  unsigned long long version = VersionOf(Once(sock, Request("GET", "/v1/status")).body);
  // Taken before the polls connect, so the reported growth includes what the waiting connections
  // cost.
  long base_rss = SettledRss(service.pid());

  std::vector<Poll> waiting(static_cast<size_t>(polls));
  std::string ask = Request("GET", "/v1/status?after=" + std::to_string(version));
  for (Poll& p : waiting) {
    p.fd = Dial(sock);
    if (send(p.fd, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size())) return 1;
  }
  // Gives the service time to take up the requests, so that the polls are waiting when the change
  // comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::atomic<bool> stop{false};
  std::atomic<long> peak_rss{0};
  std::thread sampler([&] {
    while (!stop) {
      long now = RssKiB(service.pid());
      // Only this thread writes the peak, so the separate compare and store can't lose a higher
      // value.
      if (now > peak_rss) peak_rss = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<double> root_ms;
  int root_failed = 0;
  // The samples and the failure count are plain variables: this thread alone touches them until it
  // is joined, and they are printed only after that.
  std::thread root([&] {
    while (!stop) {
      Answer a = Once(sock, Request("GET", "/v1/status"), std::chrono::seconds(20));
      if (a.status == 200) {
        root_ms.push_back(a.ms);
      } else {
        ++root_failed;
      }
    }
  });

  auto t0 = Clock::now();
  double put_ms = 0;
  size_t status_bytes = 0;
  // The change needs its own thread because the main thread must drain the polls while the request
  // is still being answered.
  std::thread change([&] {
    Answer a = Once(sock, put, std::chrono::seconds(120));
    // A negative time marks any answer but 204 and later makes the exit code 1.
    put_ms = a.status == 204 ? MsSince(t0) : -1;
  });
  int answered = 0;
  double polls_ms = 0;
  while (answered < polls && MsSince(t0) < 120000) {
    std::vector<pollfd> fds;
    for (Poll& p : waiting) {
      // Finished polls are left out. A socket at its end stays readable, so it would make every
      // wait return at once.
      if (!p.done) fds.push_back({p.fd, POLLIN, 0});
    }
    // The result isn't needed, since the reads below don't block. The 100 ms cap lets the loop
    // check its time limit even when nothing arrives.
    poll(fds.data(), fds.size(), 100);
    for (Poll& p : waiting) {
      if (p.done) continue;
      ReadSome(p);
      if (p.done) {
        ++answered;
        polls_ms = MsSince(t0);
        if (p.want > status_bytes) status_bytes = p.want;
      }
    }
  }
  // The change is joined before `stop` is set, so the status requests and memory samples cover all
  // of it even if the polls finish first.
  change.join();
  stop = true;
  root.join();
  sampler.join();
  for (Poll& p : waiting) close(p.fd);

  std::printf("ombrixd: %s\n", service.program().c_str());
  std::printf("routing: %d rules x %d values, request %.1f MiB, status answer %.1f MiB\n", kRules,
              kValues, put.size() / 1048576.0, status_bytes / 1048576.0);
  std::printf("settings change answered in %.0f ms\n", put_ms);
  std::printf("long-polls: %d of %d read to the end, the last %.0f ms after the change began\n",
              answered, polls, polls_ms);
  std::printf("root status meanwhile ms min/median/max: %s (%zu answered, %d over 20 s)\n",
              Spread(root_ms).c_str(), root_ms.size(), root_failed);
  std::printf("service rss growth at peak: %.1f MiB (from %.1f MiB)\n",
              (peak_rss - base_rss) / 1024.0, base_rss / 1024.0);

  // Runs after the load has ended, and its outcome is only printed: it doesn't affect the exit
  // code.
  auto read = ipc::Client(sock).Status(base::Context::Background());
  if (read.ok()) {
    std::printf("local API client reads the status: yes, %zu rules\n", read->routing.rules.size());
  } else {
    std::printf("local API client reads the status: no (%s)\n", read.error().text().c_str());
  }
  return answered == polls && put_ms >= 0 ? 0 : 1;
}
