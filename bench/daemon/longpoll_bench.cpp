// Holds many status long-polls waiting on a running ombrixd at once, then makes one change
// and measures how long until every poll has its answer. Prints the service's memory per
// waiting poll beside its memory per merely open connection.
//
//   longpoll_bench [polls [ombrixd]]      (default 10000, the ombrixd it was built with)
#include <sys/resource.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
using namespace ombrix::bench;

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::atoi(argv[1]) : 10000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raised before the service is started, because the child inherits the limit. Each poll needs a
  // descriptor here, and 64 are kept spare: 10,000 polls need at least 10,064.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(polls) + 64) {
    std::fprintf(stderr, "open-file limit %lu is too small for %d polls\n",
                 (unsigned long)lim.rlim_cur, polls);
    return 1;
  }

  Service service(argc > 2 ? argv[2] : "");
  pid_t pid = service.pid();
  const std::string& sock = service.socket();
  unsigned long long version = VersionOf(Once(sock, Request("GET", "/v1/status")).body);
  long base_rss = SettledRss(pid);

  asio::io_context io;
  std::vector<std::unique_ptr<Socket>> conns;
  conns.reserve(size_t(polls));
  for (int i = 0; i < polls; ++i) {
    conns.push_back(std::make_unique<Socket>(io));
    // Nothing is sent yet, so the next memory reading shows the cost of open connections alone.
    conns.back()->connect(asio::local::stream_protocol::endpoint(sock));
  }
  long idle_rss = SettledRss(pid);

  std::string poll = Request("GET", "/v1/status?after=" + std::to_string(version));
  // The same connections now carry the requests, so the waiting figure includes the connection's
  // own cost.
  for (auto& c : conns) asio::write(*c, asio::buffer(poll));
  long waiting_rss = SettledRss(pid);

  int answered = 0;
  Clock::time_point last_answer;
  // Each pending read needs a buffer of its own that stays in place until its handler has run. A
  // poll counts as answered at its first successful read.
  std::vector<std::array<char, 2048>> bufs(static_cast<size_t>(polls));
  for (int i = 0; i < polls; ++i) {
    conns[size_t(i)]->async_read_some(asio::buffer(bufs[size_t(i)]),
                                      [&](boost::system::error_code ec, size_t) {
                                        if (!ec) ++answered;
                                        last_answer = Clock::now();
                                      });
  }
  // Runs only the handlers that are ready, without waiting. Whatever is counted here was answered
  // before the change.
  io.poll();
  int early = answered;
  auto t0 = Clock::now();
  // Blocks until the change is answered, with the clock already running. Poll answers arriving
  // meanwhile are handled in the loop below, so this wait is part of the reported time.
  Once(sock, Request("PUT", "/v1/settings", "{}"));
  while (answered < polls && Clock::now() - t0 < std::chrono::seconds(30)) io.run_one();

  // Growth from 20,000 to 60,000 KiB over 10,000 connections gives 4.00 KiB each.
  double idle_per = double(idle_rss - base_rss) / polls;
  double wait_per = double(waiting_rss - base_rss) / polls;
  double ms = std::chrono::duration<double, std::milli>(last_answer - t0).count();
  std::printf("polls: %d (answered before the change: %d)\n", polls, early);
  std::printf("service memory per open connection: %.2f KiB\n", idle_per);
  std::printf("service memory per waiting poll:    %.2f KiB (%.2fx an open connection)\n", wait_per,
              idle_per > 0 ? wait_per / idle_per : 0.0);
  std::printf("answered after one change: %d in %.1f ms\n", answered, ms);

  return answered == polls ? 0 : 1;
}
