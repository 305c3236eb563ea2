/*
 * Starts the service as a child process in a temporary folder, talks to it over its Unix socket
 * and reads its memory and descriptor use from /proc. The constructor forks and then repeats a
 * status request until one succeeds; the destructor stops the child before deleting the folder.
 * Once carries each exchange on a fresh non-blocking connection, with Await holding its waits to
 * one shared deadline. Failures come back as plain values such as status 0 or -1, so callers have
 * to check them.
 */
#include "service.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace ombrix::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Service::Service(std::string ombrixd, rlim_t nofile)
    : program_(ombrixd.empty() ? std::string(OMBRIXD_PATH) : std::move(ombrixd)) {
  dir_ = fs::temp_directory_path() / ("ombrix-bench-" + std::to_string(getpid()));
  // The folder is named after the process id, which can recur, so leftovers of an earlier run must
  // go before the service starts.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "state");
  // Other users reach the socket through the folder; whether they may use it is the
  // service's to decide.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                            fs::perms::group_read | fs::perms::others_read);
  socket_ = (dir_ / "api.sock").string();
  pid_ = fork();
  if (pid_ == 0) {
    // Set after the fork, so the limit binds the service and not the benchmark.
    if (nofile != 0) {
      rlimit lim{nofile, nofile};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    setenv("OMBRIX_CONNECT_STATE", (dir_ / "state").c_str(), 1);
    setenv("OMBRIX_CONNECT_PIPE", socket_.c_str(), 1);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    execl(program_.c_str(), program_.c_str(), nullptr);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // Up to 500 tries with 20 ms between them. While the socket doesn't exist, connecting fails at
  // once and the try costs little more than the pause.
  for (int i = 0; i < 500 && Once(socket_, Request("GET", "/v1/status")).status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Service::~Service() {
  // The check matters: kill with -1, the value after a failed fork, would signal every process it
  // may reach. Waiting for the exit keeps the service from writing into the folder during its
  // removal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool Service::running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

// Reads word by word until the VmRSS key, whose value is in KiB. Gives -1 when the file or the key
// is absent.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

long SettledRss(pid_t pid) {
  long last = RssKiB(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long now = RssKiB(pid);
    // Growth under 64 KiB in 200 ms counts as settled, and so does a fall. From 10,000 to 10,500
    // it goes on; from 10,500 to 10,540 it returns 10,540. After 50 rounds the last reading is
    // returned anyway.
    if (now - last < 64) return now;
    last = now;
  }
  return last;
}

int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string Request(const std::string& method, const std::string& target, const std::string& body) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: ombrixd\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

namespace {

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool Await(int fd, short events, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Keeps a negative timeout from poll, which would wait without end. Less than a millisecond left
  // rounds down to 0 and counts as run out.
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return poll(&p, 1, int(left.count())) > 0;
}

}  // namespace

Answer Once(const std::string& socket, const std::string& request,
            std::chrono::milliseconds limit) {
  Answer out;
  auto t0 = Clock::now();
  auto deadline = t0 + limit;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  // EAGAIN means the listener's queue is full, so the connect is repeated until the deadline.
  // Other errors, such as a missing socket file, end the request at once.
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN || !Await(fd, POLLOUT, deadline)) {
      close(fd);
      return out;
    }
  }
  for (size_t sent = 0; sent < request.size();) {
    // May take only part of a large body, so `sent` moves on by what was accepted. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a fatal SIGPIPE.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EAGAIN && Await(fd, POLLOUT, deadline)) {
      continue;
    } else {
      close(fd);
      return out;
    }
  }
  std::string got;
  std::vector<char> buf(1 << 16);
  size_t head_end = std::string::npos, length = 0;
  // The end comes from the header's length, not from the connection closing. With the header
  // ending at byte 64 and a length of 100, reading stops at 164; without a length it stops after
  // the header.
  while (head_end == std::string::npos || got.size() < head_end + length) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EAGAIN) {
      if (!Await(fd, POLLIN, deadline)) break;
      continue;
    }
    if (n <= 0) break;
    got.append(buf.data(), size_t(n));
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      auto at = got.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(got.substr(at + 16));
    }
  }
  close(fd);
  // An answer cut short is returned as status 0, never as a partial body.
  if (head_end == std::string::npos || got.size() < head_end + length) return out;
  // "HTTP/1.1 " is 9 characters long, so the status code starts at index 9.
  out.status = std::atoi(got.c_str() + 9);
  out.body = got.substr(head_end);
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return out;
}

unsigned long long VersionOf(const std::string& body) {
  auto at = body.find("\"version\":");
  // Uses the first "version" key in the text, whose quoted name and colon take 10 characters; 0
  // stands for no such key.
  return at == std::string::npos ? 0 : std::stoull(body.substr(at + 10));
}

std::string Spread(std::vector<double> samples) {
  if (samples.empty()) return "-";
  std::sort(samples.begin(), samples.end());
  // With an even count the median is the upper of the two middle samples: index 2 of 4.
  return fmt::format("{:.1f}/{:.1f}/{:.1f}", samples.front(), samples[samples.size() / 2],
                     samples.back());
}

}  // namespace ombrix::bench
