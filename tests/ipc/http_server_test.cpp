#include "ipc/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http_client.h"
#include "local_server.h"

namespace ombrix::ipc {
namespace {

using namespace std::chrono_literals;

// Runs an HttpServer with a handler on a fresh socket for one test.
class ServerFixture : public ::testing::Test {
 protected:
  void Start(HttpServer::Handler handler, HttpServer::Options options = {}) {
    path_ = testing::SocketPath("ombrix-http");
    auto err = server_.Start(path_, std::move(handler), options);
    ASSERT_TRUE(err.ok()) << err;
  }
  // Answers every request 204 and counts the requests that reached the handler.
  void StartCounting(HttpServer::Options options) {
    Start(
        [this](const std::shared_ptr<Exchange>& ex) {
          ++handled_;
          ex->Reply({204, "", ""});
        },
        options);
  }
  void Stop() { server_.Stop(); }
  testing::HttpResult Call(const std::string& method, const std::string& target,
                           const std::string& body = "") {
    return testing::Call(path_, method, target, body, 5s);
  }

  std::string path_;
  std::atomic<int> handled_{0};
  testing::LocalServer server_;
};

TEST_F(ServerFixture, PassesMethodPathQueryAndBody) {
  Start([](const std::shared_ptr<Exchange>& ex) {
    const HttpRequest& r = ex->request();
    std::string q;
    for (const auto& [k, v] : r.query) q += k + "=" + v + ";";
    ex->Reply({200, "text/plain", r.method + " " + r.path + " " + q + " " + r.body});
  });
  auto res = Call("PUT", "/v1/settings?after=12&forget=a%20b&x=1&x=2&flag", R"({"a":1})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/plain");
  EXPECT_EQ(res.body, R"(PUT /v1/settings after=12;flag=;forget=a b;x=1; {"a":1})");
}

// The query decodes the way the clients' own URL code encodes it: an escape at the very end
// is decoded, a piece with a broken escape or a semicolon is left out.
TEST_F(ServerFixture, QueryDecodesLikeTheUrlCode) {
  Start([](const std::shared_ptr<Exchange>& ex) {
    std::string q;
    for (const auto& [k, v] : ex->request().query) q += k + "=" + v + ";";
    ex->Reply({200, "text/plain", q});
  });
  struct Case {
    std::string target, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/v1/status?after=%41", "after=A;"},
           {"/v1/status?after=%zz&forget=true", "forget=true;"},
           {"/v1/status?after=1%", ""},
           {"/v1/status?a=1;b=2&c=3", "c=3;"},
           {"/v1/status?a+b=c+d", "a b=c d;"},
       }) {
    auto res = Call("GET", c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want) << c.target;
  }
}

TEST_F(ServerFixture, ClientsThatExpectContinueGetTheirBodyRead) {
  Start([](const std::shared_ptr<Exchange>& ex) { ex->Reply({200, "", ex->request().body}); });
  auto conn = Dial(path_);
  ASSERT_TRUE(conn.ok());
  std::string head =
      "PUT /v1/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::write(*conn, head.data(), head.size()), ssize_t(head.size()));
  char buf[4096];
  ssize_t n = ::read(*conn, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)).rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u);
  ASSERT_EQ(::write(*conn, "{}", 2), 2);
  std::string all;
  for (; (n = ::read(*conn, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  ::close(*conn);
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK", 0), 0u) << all;
  EXPECT_EQ(all.substr(all.size() - 2), "{}");
}

TEST_F(ServerFixture, BreakdownAnswers500WithoutBodyAndServingGoesOn) {
  Start([](const std::shared_ptr<Exchange>& ex) {
    if (ex->request().path == "/throw") throw std::runtime_error("boom");
    if (ex->request().path == "/throw-blocking") {
      return ex->Blocking([] { throw std::runtime_error("boom in a thread"); });
    }
    ex->Reply({204, "", ""});
  });
  for (std::string path : {"/throw", "/throw-blocking"}) {
    auto res = Call("GET", path);
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  EXPECT_EQ(Call("GET", "/ok").status, 204);
}

TEST_F(ServerFixture, WaitEndsOnSignalOrTimeout) {
  base::Signal signal;
  Start([&](const std::shared_ptr<Exchange>& ex) {
    auto timeout = ex->request().path == "/short" ? 50ms : 10s;
    ex->WaitThen(signal, timeout, [ex] { ex->Reply({200, "text/plain", "woken"}); });
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("GET", "/short").body, "woken");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  auto waiting = std::async(std::launch::async, [&] { return Call("GET", "/long"); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  signal.Fire();
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(waiting.get().body, "woken");
}

TEST_F(ServerFixture, ClientGoingAwayEndsTheWaitAndTheRequestContext) {
  std::promise<void> context_ended;
  std::atomic<bool> answered{false};
  Start([&](const std::shared_ptr<Exchange>& ex) {
    ex->context().DoneSignal().OnFire([&] { context_ended.set_value(); });
    ex->WaitThen(base::Signal(), 10s, [&, ex] {
      answered = true;
      ex->Reply({200, "", ""});
    });
  });
  auto conn = Dial(path_);
  ASSERT_TRUE(conn.ok());
  std::string req = "GET /wait HTTP/1.1\r\nHost: ombrixd\r\n\r\n";
  ASSERT_EQ(::write(*conn, req.data(), req.size()), ssize_t(req.size()));
  std::this_thread::sleep_for(100ms);
  ::close(*conn);
  EXPECT_EQ(context_ended.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(answered);
}

TEST_F(ServerFixture, KeepAliveServesPipelinedRequestsInOrder) {
  Start([](const std::shared_ptr<Exchange>& ex) {
    if (ex->request().path == "/slow") {
      return ex->Blocking([ex] {
        std::this_thread::sleep_for(100ms);
        ex->Reply({200, "", "slow"});
      });
    }
    ex->Reply({200, "", "fast"});
  });
  auto conn = Dial(path_);
  ASSERT_TRUE(conn.ok());
  std::string reqs =
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n";
  ASSERT_EQ(::write(*conn, reqs.data(), reqs.size()), ssize_t(reqs.size()));
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(*conn, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  ::close(*conn);
  auto slow = all.find("slow"), fast = all.find("fast");
  ASSERT_NE(slow, std::string::npos) << all;
  ASSERT_NE(fast, std::string::npos) << all;
  EXPECT_LT(slow, fast);
}

// Requests that cannot be served are answered with the reason and the connection closed; an
// idle connection that never began a request is closed without an answer.
TEST_F(ServerFixture, BrokenSlowAndOversizedRequestsAreAnsweredAndClosed) {
  HttpServer::Options options;
  options.header_timeout = 200ms;
  options.body_timeout = 200ms;
  options.header_limit = 1024;
  options.body_limit = 1000;
  StartCounting(options);
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"nothing sent", "", 0},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad length", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", 400},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"length past the limit", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 413},
      {"chunks past the limit",
       "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'a') + "\r\n0\r\n\r\n",
       413},
      {"header never finished", "GET / HTTP/1.1\r\nHost: x\r\n", 408},
      {"body never sent", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", 408},
      {"body cut short", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\"", 408},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    testing::RawResult r = testing::Raw(path_, c.bytes, 3s);
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name;
    EXPECT_EQ(r.status(), c.status) << c.name << ": " << r.received;
    if (c.status != 0) {
      EXPECT_NE(r.received.find("Connection: close"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(Call("GET", "/").status, 204);
}

TEST_F(ServerFixture, RefusedConnectionIsAnsweredWithoutItsBodyBeingRead) {
  HttpServer::Options options;
  options.admit = [](const base::Context& ctx, int) {
    Admission a(ctx);
    a.refusal = HttpResponse{403, "text/plain", "go away"};
    return a;
  };
  StartCounting(options);
  // The header promises far more than the server would ever read; none of it follows.
  for (std::string length : {"100", "1000000000"}) {
    testing::RawResult r = testing::Raw(
        path_, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n", 3s);
    EXPECT_EQ(r.status(), 403) << length << ": " << r.received;
    EXPECT_NE(r.received.find("go away"), std::string::npos) << length;
    EXPECT_TRUE(r.closed) << length;
  }
  EXPECT_EQ(Call("GET", "/").status, 403);
  EXPECT_EQ(handled_, 0);
}

TEST_F(ServerFixture, ConnectionsAreBoundedPerPeerAndInTotal) {
  HttpServer::Options options;
  options.max_per_peer = 2;
  options.max_connections = 3;
  // Each connection names its peer in its first byte; "-" is not bounded.
  std::mutex mu;
  std::vector<std::optional<uint64_t>> next;
  options.admit = [&](const base::Context& ctx, int) {
    Admission a(ctx);
    std::lock_guard lock(mu);
    a.counted_as = next.front();
    next.erase(next.begin());
    return a;
  };
  Start([](const std::shared_ptr<Exchange>& ex) { ex->Reply({204, "", ""}); }, options);
  auto open = [&](std::optional<uint64_t> peer) {
    {
      std::lock_guard lock(mu);
      next.push_back(peer);
    }
    auto fd = Dial(path_);
    EXPECT_TRUE(fd.ok());
    // Served requests answer on a kept connection; a turned-away one is answered and closed,
    // perhaps before the request is out.
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(*fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[1024];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    int status = n > 12 ? std::atoi(buf + 9) : 0;
    return std::pair{*fd, status};
  };
  auto [a1, s1] = open(1);
  auto [a2, s2] = open(1);
  auto [a3, s3] = open(1);
  auto [b1, t1] = open(2);
  auto [c1, u1] = open(3);
  auto [root, r1] = open(std::nullopt);
  EXPECT_EQ(s1, 204);
  EXPECT_EQ(s2, 204);
  EXPECT_EQ(s3, 429);  // peer 1 holds its two
  EXPECT_EQ(t1, 204);
  EXPECT_EQ(u1, 503);  // three in all
  EXPECT_EQ(r1, 204);  // unbounded
  ::close(a3);
  ::close(c1);
  ::close(a1);  // frees a place of peer 1 and of the total once the server notices
  int a4 = -1, s4 = 0;
  for (int i = 0; i < 40 && s4 != 204; ++i) {
    if (a4 >= 0) ::close(a4);
    std::this_thread::sleep_for(50ms);
    std::tie(a4, s4) = open(1);
  }
  EXPECT_EQ(s4, 204);
  for (int fd : {a2, b1, root, a4}) ::close(fd);
}

// Out of descriptors, a pending connection cannot be accepted; the server waits before trying
// again instead of spinning, and serves the connection once descriptors are free.
TEST_F(ServerFixture, AcceptWaitsWhileDescriptorsRunOut) {
  Start([](const std::shared_ptr<Exchange>& ex) { ex->Reply({204, "", ""}); });
  // One request served first, on a connection the server closes itself, so no connection
  // of its own can close and free a descriptor meanwhile. (It also has the sanitizers look up
  // the server's types while they still can: their checks need descriptors too.)
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(testing::Raw(path_, req).status(), 204);
  std::this_thread::sleep_for(100ms);
  int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int spare = ::dup(0);  // the lowest free descriptor: everything below it is in use
  ::close(spare);
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  rlimit low = saved;
  low.rlim_cur = rlim_t(spare);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto cpu0 = cpu();
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(waiting, req.data(), req.size()), ssize_t(req.size()));
  std::this_thread::sleep_for(500ms);
  auto spent = cpu() - cpu0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(spent, 150ms) << "the server spun on a failing accept";
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 3000), 1) << "never served once descriptors were free";
  char buf[64];
  ssize_t n = ::read(waiting, buf, sizeof buf);
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 204");
  ::close(waiting);
}

// One shared body goes to every client whole, also to several at once while another has not
// read its copy, and the server answers small requests meanwhile.
TEST_F(ServerFixture, SharedBodiesGoOutWholeWithoutHoldingTheServer) {
  auto big = std::make_shared<const std::string>([] {
    std::string s(6 << 20, 'x');
    for (size_t i = 0; i < s.size(); i += 4096) s[i] = char('a' + (i / 4096) % 26);
    return s;
  }());
  Start([big](const std::shared_ptr<Exchange>& ex) {
    if (ex->request().path == "/big") return ex->Reply({200, "text/plain", big});
    ex->Reply({200, "text/plain", "small"});
  });
  auto stalled = Dial(path_);
  ASSERT_TRUE(stalled.ok());
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(*stalled, req.data(), req.size()), ssize_t(req.size()));
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [this] {
      testing::RawResult r =
          testing::Raw(path_, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
      auto at = r.received.find("\r\n\r\n");
      return at == std::string::npos ? std::string() : r.received.substr(at + 4);
    }));
  }
  EXPECT_EQ(Call("GET", "/small").body, "small");
  for (auto& r : readers) EXPECT_TRUE(r.get() == *big);
  ::close(*stalled);
}

// Work handed to threads of their own does not leave a stack behind per request.
TEST_F(ServerFixture, FinishedBlockingWorkLeavesNoThreadBehind) {
  Start([](const std::shared_ptr<Exchange>& ex) {
    ex->Blocking([ex] { ex->Reply({204, "", ""}); });
  });
  auto mapped = [] {
    std::ifstream in("/proc/self/status");
    std::string key;
    long kib = 0;
    while (in >> key) {
      if (key == "VmSize:") in >> kib;
    }
    return kib;
  };
  ASSERT_EQ(Call("GET", "/").status, 204);
  long before = mapped();
  for (int i = 0; i < 64; ++i) ASSERT_EQ(Call("GET", "/").status, 204);
  // A thread's stack is 8 MiB; 64 kept stacks would map half a gigabyte.
  EXPECT_LT(mapped() - before, 64 << 10);
}

TEST_F(ServerFixture, ShutdownClosesIdleConnectionsAndGivesRunningRequestsTheGrace) {
  HttpServer::Options options;
  options.shutdown_grace = 300ms;
  Start(
      [](const std::shared_ptr<Exchange>& ex) {
        if (ex->request().path == "/wait") {
          return ex->WaitThen(base::Signal(), 20s, [ex] { ex->Reply({200, "", ""}); });
        }
        ex->Reply({204, "", ""});
      },
      options);
  auto idle = Dial(path_);
  ASSERT_TRUE(idle.ok());
  auto waiting = std::async(std::launch::async, [&] { return Call("GET", "/wait"); });
  std::this_thread::sleep_for(100ms);

  auto t0 = std::chrono::steady_clock::now();
  Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  char byte;
  EXPECT_EQ(::read(*idle, &byte, 1), 0);
  ::close(*idle);
  server_.Close();
  EXPECT_EQ(waiting.get().status, 0);  // never answered early
  EXPECT_EQ(Call("GET", "/").status, 0);
}

}  // namespace
}  // namespace ombrix::ipc
