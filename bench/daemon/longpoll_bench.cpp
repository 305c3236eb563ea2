// Holds many status long-polls waiting on a running ombrixd at once, then makes one change
// and measures how long until every poll has its answer. Prints the service's memory per
// waiting poll beside its memory per merely open connection.
//
//   longpoll_bench [polls]      (default 10000)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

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

// Waits until the process's resident size stops growing.
long SettledRss(pid_t pid) {
  long last = RssKiB(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long now = RssKiB(pid);
    if (now - last < 64) return now;
    last = now;
  }
  return last;
}

std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "") {
  return method + " " + target +
         " HTTP/1.1\r\nHost: ombrixd\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One blocking request on its own connection; returns the answer's body.
std::string Once(const std::string& path, const std::string& req) {
  asio::io_context io;
  Socket s(io);
  s.connect(asio::local::stream_protocol::endpoint(path));
  asio::write(s, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  size_t head_end = std::string::npos, length = 0;
  while (head_end == std::string::npos || out.size() < head_end + length) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
    if (head_end == std::string::npos && (head_end = out.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      auto at = out.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(out.substr(at + 16));
    }
  }
  return head_end == std::string::npos ? std::string() : out.substr(head_end);
}

unsigned long long VersionOf(const std::string& body) {
  auto at = body.find("\"version\":");
  return std::stoull(body.substr(at + 10));
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::atoi(argv[1]) : 10000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(polls) + 64) {
    std::fprintf(stderr, "open-file limit %lu is too small for %d polls\n",
                 (unsigned long)lim.rlim_cur, polls);
    return 1;
  }

  fs::path dir = fs::temp_directory_path() / ("ombrix-longpoll-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string sock = (dir / "api.sock").string();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("OMBRIX_CONNECT_STATE", (dir / "state").c_str(), 1);
    setenv("OMBRIX_CONNECT_PIPE", sock.c_str(), 1);
    freopen("/dev/null", "w", stderr);
    execl(OMBRIXD_PATH, OMBRIXD_PATH, nullptr);
    _exit(127);
  }
  while (!fs::exists(sock)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  unsigned long long version = VersionOf(Once(sock, Request("GET", "/v1/status")));
  long base_rss = SettledRss(pid);

  asio::io_context io;
  std::vector<std::unique_ptr<Socket>> conns;
  conns.reserve(size_t(polls));
  for (int i = 0; i < polls; ++i) {
    conns.push_back(std::make_unique<Socket>(io));
    conns.back()->connect(asio::local::stream_protocol::endpoint(sock));
  }
  long idle_rss = SettledRss(pid);

  std::string poll = Request("GET", "/v1/status?after=" + std::to_string(version));
  for (auto& c : conns) asio::write(*c, asio::buffer(poll));
  long waiting_rss = SettledRss(pid);

  int answered = 0;
  Clock::time_point last_answer;
  std::vector<std::array<char, 2048>> bufs(static_cast<size_t>(polls));
  for (int i = 0; i < polls; ++i) {
    conns[size_t(i)]->async_read_some(asio::buffer(bufs[size_t(i)]),
                                      [&](boost::system::error_code ec, size_t) {
                                        if (!ec) ++answered;
                                        last_answer = Clock::now();
                                      });
  }
  io.poll();
  int early = answered;
  auto t0 = Clock::now();
  Once(sock, Request("PUT", "/v1/settings", "{}"));
  while (answered < polls && Clock::now() - t0 < std::chrono::seconds(30)) io.run_one();

  double idle_per = double(idle_rss - base_rss) / polls;
  double wait_per = double(waiting_rss - base_rss) / polls;
  double ms = std::chrono::duration<double, std::milli>(last_answer - t0).count();
  std::printf("polls: %d (answered before the change: %d)\n", polls, early);
  std::printf("service memory per open connection: %.2f KiB\n", idle_per);
  std::printf("service memory per waiting poll:    %.2f KiB (%.2fx an open connection)\n", wait_per,
              idle_per > 0 ? wait_per / idle_per : 0.0);
  std::printf("answered after one change: %d in %.1f ms\n", answered, ms);

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  return answered == polls ? 0 : 1;
}
