#include "ipc/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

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
  void Stop() { server_.Stop(); }
  testing::HttpResult Call(const std::string& method, const std::string& target,
                           const std::string& body = "") {
    return testing::Call(path_, method, target, body, 5s);
  }

  std::string path_;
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

TEST_F(ServerFixture, SilentClientIsCutOffAfterTheHeaderLimit) {
  HttpServer::Options options;
  options.header_timeout = 150ms;
  Start([](const std::shared_ptr<Exchange>& ex) { ex->Reply({204, "", ""}); }, options);
  auto conn = Dial(path_);
  ASSERT_TRUE(conn.ok());
  std::string partial = "GET / HTTP/1.1\r\n";
  ASSERT_EQ(::write(*conn, partial.data(), partial.size()), ssize_t(partial.size()));
  auto t0 = std::chrono::steady_clock::now();
  char byte;
  EXPECT_EQ(::read(*conn, &byte, 1), 0);  // closed without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(*conn);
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
