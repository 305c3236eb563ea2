/*
 * Exercises the client of the local API over real Unix sockets: the requests it sends, how it
 * decodes answers and sorts failures, how it reuses connections, and how it waits. Most tests use
 * a fixture whose handler records requests under a lock and answers from a script; the test then
 * compares the record with the result of the call. Failures fall into three kinds that must not
 * mix: a Problem for an error status, ErrNotRunning when no service can be reached, and a plain
 * error for a success answer that does not decode. The last test covers the server name helpers.
 */
#include "ipc/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_full.h"
#include "ipc/http_server.h"
#include "ipc/problem.h"
#include "local_server.h"

namespace ombrix::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A local API server on a fresh socket whose handler the test scripts; it remembers the
// requests it received.
class ClientTest : public ::testing::Test {
 protected:
  // Records the request before replying, so a test whose call has returned is certain to find it
  // in Seen().
  void Start(std::function<HttpResponse(const HttpRequest&)> answer) {
    Serve([this, answer](const std::shared_ptr<Exchange>& ex) {
      Record(ex->request());
      ex->Reply(answer(ex->request()));
    });
  }
  // Hands over the raw exchange, for tests that hold an answer back; such a handler calls Record
  // itself if the test needs it. A failed ASSERT here leaves only this method, not the calling
  // test.
  void Serve(HttpServer::Handler handler) {
    HttpServer::Options options;
    // Runs for an incoming connection rather than for a request, which is what lets a test see
    // whether the client reused one.
    options.admit = [this](const base::Context& ctx, int) {
      ++connections_;
      return Admission{ctx};
    };
    path_ = testing::SocketPath("ombrix-client");
    auto err = server_.Start(path_, std::move(handler), options);
    ASSERT_TRUE(err.ok()) << err;
  }
  void Record(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
  }
  // Returns a copy, so the caller can walk through it without the lock while the server goes on
  // adding requests.
  std::vector<HttpRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Builds a new Client from the current path_, so call it after Start or Serve. Two calls give
  // two clients, which share no kept connection; a test of reuse has to hold on to one.
  Client client() const { return Client(path_); }

  std::string path_;
  testing::LocalServer server_;
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
  std::atomic<int> connections_{0};
};

// Takes the body as ready text, so a test can also send broken JSON under the JSON content type.
HttpResponse JSON(int status, std::string body) {
  return {status, "application/json; charset=utf-8", std::move(body)};
}

TEST_F(ClientTest, EveryOperationSendsItsRoute) {
  // Status and Login have to decode a body, so they get one; the remaining operations report only
  // an error and are content with an empty 204.
  Start([](const HttpRequest& r) {
    if (r.path == "/v1/status") return JSON(200, R"({"version":3,"state":"connected"})");
    if (r.method == "POST" && r.path == "/v1/login") {
      return JSON(200, R"({"url":"https://id.example/auth?x=1"})");
    }
    return HttpResponse{204, "", ""};
  });
  const base::Context ctx;
  Settings settings;
  settings.selected = "";
  settings.routing = Routing{{Rule{"domain", {"example.com"}, "direct"}}, true, "block"};

  struct Case {
    std::string name;
    std::function<base::Error(const Client&)> call;
    std::string method, path, query, body;
  };
  // The body is compared as text, so the expected JSON needs its keys in sorted order: default,
  // ru, rules. 18446744073709551615 is 2^64 - 1, the largest 64-bit version, and must arrive with
  // every digit intact.
  const std::vector<Case> cases = {
      {"Status", [&](const Client& c) { return c.Status(ctx).error(); }, "GET", "/v1/status", "",
       ""},
      {"Wait", [&](const Client& c) { return c.Wait(ctx, 18446744073709551615u).error(); }, "GET",
       "/v1/status", "after=18446744073709551615", ""},
      {"Login", [&](const Client& c) { return c.Login(ctx).error(); }, "POST", "/v1/login", "", ""},
      {"CancelLogin", [&](const Client& c) { return c.CancelLogin(ctx); }, "DELETE", "/v1/login",
       "", ""},
      {"PasteLogin",
       [&](const Client& c) { return c.PasteLogin(ctx, "http://127.0.0.1:1/cb?code=a&state=b"); },
       "POST", "/v1/login/paste", "", R"({"address":"http://127.0.0.1:1/cb?code=a&state=b"})"},
      {"Logout true", [&](const Client& c) { return c.Logout(ctx, true); }, "POST", "/v1/logout",
       "forget=true", ""},
      {"Logout false", [&](const Client& c) { return c.Logout(ctx, false); }, "POST", "/v1/logout",
       "forget=false", ""},
      {"Connect", [&](const Client& c) { return c.Connect(ctx); }, "POST", "/v1/connect", "", ""},
      {"Disconnect", [&](const Client& c) { return c.Disconnect(ctx); }, "POST", "/v1/disconnect",
       "", ""},
      {"Refresh", [&](const Client& c) { return c.Refresh(ctx); }, "POST", "/v1/refresh", "", ""},
      {"CheckUpdate", [&](const Client& c) { return c.CheckUpdate(ctx); }, "POST",
       "/v1/update/check", "", ""},
      {"InstallUpdate", [&](const Client& c) { return c.InstallUpdate(ctx); }, "POST",
       "/v1/update/install", "", ""},
      {"Update", [&](const Client& c) { return c.Update(ctx, settings); }, "PUT", "/v1/settings",
       "",
       R"({"routing":{"default":"block","ru":true,"rules":[{"action":"direct","kind":"domain","values":["example.com"]}]},"selected":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Seen().size();
    base::Error err = c.call(client());
    ASSERT_TRUE(err.ok()) << err;
    auto seen = Seen();
    // Exactly one more request: an operation that was sent twice or made an extra call would fail
    // here.
    ASSERT_EQ(seen.size(), before + 1);
    const HttpRequest& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    std::string query;
    for (const auto& [k, v] : r.query) query += (query.empty() ? "" : "&") + k + "=" + v;
    EXPECT_EQ(query, c.query);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, c.body.empty() ? "" : "application/json");
  }
}

TEST_F(ClientTest, AnswersAreDecoded) {
  Start([](const HttpRequest& r) {
    if (r.path == "/v1/status") {
      return JSON(200, R"({"version":9,"state":"connected","active":"🇩🇪 Berlin",
                          "servers":[{"name":"🇩🇪 Berlin","alive":true,"delay_ms":41}]})");
    }
    return JSON(200, R"({"url":"https://id.example/auth"})");
  });
  auto st = client().Status({});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->version, 9u);
  EXPECT_EQ(st->state, "connected");
  ASSERT_EQ(st->servers.size(), 1u);
  EXPECT_EQ(st->servers[0].alive, true);
  EXPECT_EQ(st->servers[0].delay, 41);
  auto url = client().Login({});
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "https://id.example/auth");
}

TEST_F(ClientTest, FailureAnswers) {
  struct Case {
    HttpResponse answer;
    std::string code, message;
  };
  // A usable record supplies its own code and message; otherwise the client builds both from the
  // status, as 404 gives http_404 and "ombrixd: HTTP 404". The third row is valid JSON with a code
  // of its own and still ends as http_409.
  const std::vector<Case> cases = {
      {{404, "text/plain; charset=utf-8", "404 page not found\n"}, "http_404", "ombrixd: HTTP 404"},
      {{500, "", ""}, "http_500", "ombrixd: HTTP 500"},
      {JSON(409, R"({"code":"no_servers","message":""})"), "http_409", "ombrixd: HTTP 409"},
      {JSON(401, R"({"code":"signed_out","message":"Войдите в аккаунт Ombrix"})"), "signed_out",
       "Войдите в аккаунт Ombrix"},
      {JSON(409, R"({"code":"custom","message":"своё"})"), "custom", "своё"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    // Each case starts the same server again, so the previous run is closed first. On the first
    // pass nothing has been started yet, and Close has to accept that.
    server_.Close();
    Start([answer = c.answer](const HttpRequest&) { return answer; });
    base::Error err = client().Connect({});
    ASSERT_FALSE(err.ok());
    const Problem* p = err.As<Problem>();
    ASSERT_NE(p, nullptr) << err;
    EXPECT_EQ(p->code, c.code);
    EXPECT_EQ(p->message, c.message);
    EXPECT_EQ(err.text(), c.message);
    EXPECT_FALSE(err.Is(ErrNotRunning));
  }
}

TEST_F(ClientTest, ConnectionsAreReusedAndStaleOnesReplaced) {
  auto answer = [](const HttpRequest& r) {
    return r.path == "/v1/status" ? JSON(200, R"({"version":5})") : HttpResponse{204, "", ""};
  };
  Start(answer);
  // One client for the whole test, since the kept connection belongs to it.
  const Client c = client();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.Status({}).ok());
    ASSERT_TRUE(c.Connect({}).ok());
  }
  // Ten requests, two in each of five rounds, travelled over a single connection.
  EXPECT_EQ(connections_, 1);

  // A restarted service: the kept connection is dead, the next request still goes through.
  server_.Close();
  // The client still holds the path of the first start, so the server must come back at the same
  // one.
  Start(answer);
  auto st = c.Status({});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->version, 5u);
  // The counter is not reset by the restart: one connection from before and one replacement make
  // 2.
  EXPECT_EQ(connections_, 2);
}

// A kept connection that the server drops on reading the next request, without a word of
// answer: the request goes again on a fresh connection.
TEST(ClientReuse, RequestDroppedOnAKeptConnectionGoesAgain) {
  std::string path =
      (fs::temp_directory_path() / ("ombrix-client-drop-" + std::to_string(::getpid()) + ".sock"))
          .string();
  auto listener = Listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error();
  // Content-Length is the 13 bytes of {"version":7}. With it the client knows where the body ends
  // while the connection stays open for the next request.
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
      R"({"version":7})";
  // Reads up to the blank line that ends the headers, which is the whole request here because a
  // status request has no body. It also stops when the peer closes or the read fails.
  auto read_request = [](int fd) {
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  };
  std::thread server([&, fd = listener->fd()] {
    int first = ::accept(fd, nullptr, nullptr);
    read_request(first);
    (void)!::write(first, ok.data(), ok.size());
    // Takes in the second request before closing, so the client loses the connection after
    // sending, not before.
    read_request(first);
    ::close(first);  // the second request on it gets no answer
    int second = ::accept(fd, nullptr, nullptr);
    read_request(second);
    (void)!::write(second, ok.data(), ok.size());
    ::close(second);
  });
  const Client c(path);
  auto a = c.Status({});
  auto b = c.Status({});
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  server.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->version, 7u);
}

TEST_F(ClientTest, SuccessAnswerThatIsNotTheRecordIsADecodingFailure) {
  // Two ways to miss the record: valid JSON with a number where the address belongs, and text that
  // is not JSON at all.
  Start([](const HttpRequest& r) {
    if (r.path == "/v1/login") return JSON(200, R"({"url":5})");
    return JSON(200, "not json");
  });
  base::Error err = client().Status({}).error();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.As<Problem>(), nullptr);
  EXPECT_FALSE(err.Is(ErrNotRunning));
  err = client().Login({}).error();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.As<Problem>(), nullptr);
}

// The status of a large rule set (here about 12 MB, the size of the largest the validator
// allows) is read whole.
TEST_F(ClientTest, LargeStatusIsRead) {
  Routing routing;
  // 200 rules of 2000 values make 400000 entries of about 30 bytes each.
  for (int r = 0; r < 200; ++r) {
    Rule rule{"domain", {}, "direct"};
    for (int v = 0; v < 2000; ++v) {
      rule.values.push_back("domain:r" + std::to_string(r) + "v" + std::to_string(v) +
                            ".example.org");
    }
    routing.rules.push_back(std::move(rule));
  }
  Status status;
  status.version = 7;
  status.routing = routing;
  std::string body = base::Compact(ToJson(status));
  // Guards the test itself: if the encoded record shrank below 10 MiB, reading it would no longer
  // prove much.
  ASSERT_GT(body.size(), size_t(10 << 20));
  Start([&](const HttpRequest&) { return JSON(200, body); });
  auto got = client().Status({});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->version, 7u);
  EXPECT_TRUE(got->routing.rules == routing.rules);
}

TEST_F(ClientTest, AnswerBodiesAreCutAtTheLimit) {
  // A valid record padded past the limit: the cut text no longer decodes.
  constexpr size_t kLimit = 64 << 10;
  // The filler alone is as long as the limit of 65536 bytes, so the closing quote and brace fall
  // behind the cut.
  std::string big = R"({"version":1,"state":")" + std::string(kLimit, 'x') + R"("})";
  Start([big](const HttpRequest& r) {
    return r.path == "/v1/status" ? JSON(200, big) : JSON(409, big);
  });
  Client limited(path_, kLimit);
  auto st = limited.Status({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().As<Problem>(), nullptr);
  EXPECT_FALSE(st.error().Is(ErrNotRunning));
  // The same cut on an error status still gives a Problem: the record cannot be decoded, so the
  // code comes from the status 409.
  base::Error err = limited.Connect({});
  ASSERT_NE(err.As<Problem>(), nullptr) << err;
  EXPECT_EQ(err.As<Problem>()->code, "http_409");
}

TEST(ClientNotRunning, MissingSocketIsNotRunningWithTheCause) {
  std::string path = (fs::temp_directory_path() / "ombrix-client-absent.sock").string();
  // The name is fixed, so a socket left by an earlier run is removed first; otherwise the dial
  // could fail for another reason than a missing file.
  fs::remove(path);
  base::Error err = Client(path).Connect({});
  ASSERT_TRUE(err.Is(ErrNotRunning)) << err;
  EXPECT_EQ(err.text(), "служба Ombrix Connect не запущена (dial unix " + path +
                            ": No such file or directory)");
  EXPECT_EQ(err.As<Problem>(), nullptr);
}

TEST_F(ClientTest, EndedContextAbandonsTheLongPoll) {
  Serve([this](const std::shared_ptr<Exchange>& ex) {
    Record(ex->request());
    // Nothing else holds this signal to fire it, so the answer would come only after 25 seconds.
    ex->WaitThen(base::Signal(), 25s, [ex] { ex->Reply(JSON(200, "{}")); });
  });
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return client().Wait(ctx, 1); });
  while (Seen().empty()) std::this_thread::sleep_for(5ms);
  // The loop above has seen the request arrive, so this cancels a call that is already waiting for
  // its answer.
  cancel();
  // Ten seconds is well under the 25 of the server, so a result by now comes from the cancellation
  // and not from a late answer.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  base::Error err = waiting.get().error();
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err;

  auto [timed, stop] = base::Context::Background().WithTimeout(50ms);
  auto result = client().Wait(timed, 1);
  stop();
  EXPECT_TRUE(result.error().Is(base::ErrDeadlineExceeded)) << result.error();

  // A context that ended before the call must give the same error as one cancelled midway.
  auto [ended, end] = base::Context::Background().WithCancel();
  end();
  EXPECT_TRUE(client().Connect(ended).Is(base::ErrCanceled));
}

TEST_F(ClientTest, ServesSeveralThreadsAtOnceBesideALongPoll) {
  base::Signal release;
  // The handler keeps a copy of the signal while the test fires its own, so this relies on copies
  // sharing one state.
  Serve([release](const std::shared_ptr<Exchange>& ex) {
    // Wait and Status use the same path; only the after parameter marks the long poll.
    if (ex->request().query.count("after")) {
      return ex->WaitThen(release, 25s, [ex] { ex->Reply(JSON(200, R"({"version":2})")); });
    }
    ex->Reply(JSON(200, R"({"version":1})"));
  });
  auto poll = std::async(std::launch::async, [&] { return client().Wait({}, 1); });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto st = client().Status({});
        if (st.ok() && st->version == 1) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with 20 calls each; a failed call or an answer meant for the poll (version 2)
  // would lower the count.
  EXPECT_EQ(good, 160);
  // The poll is still open after all 160 answers, so it neither blocked them nor was ended by
  // them.
  EXPECT_NE(poll.wait_for(0ms), std::future_status::ready);
  release.Fire();
  auto st = poll.get();
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->version, 2u);
}

TEST(ServerNames, DisplayAndCountry) {
  struct Case {
    std::string name, display, country;
  };
  // A flag is two regional indicator symbols counted from U+1F1E6 for A: U+1F1E9 is 3 further, D,
  // and U+1F1EA is 4 further, E, which gives DE. Leading symbols and outer spaces are stripped
  // from the display name. A single indicator is stripped too but names no country, and a name
  // starting with an invalid UTF-8 byte stays as it is.
  const std::vector<Case> cases = {
      {"\U0001F1E9\U0001F1EA Frankfurt", "Frankfurt", "DE"},
      {"  Amsterdam  ", "Amsterdam", ""},
      {"\U0001F1F3\U0001F1F1", "", "NL"},
      {"\U0001F1E9 Berlin", "Berlin", ""},
      {"\U0001F30D\uFE0F  Мир ", "Мир", ""},
      {"\U0001F1FA\U0001F1F8 \U0001F680 New York", "New York", "US"},
      {"\xff\U0001F1E9\U0001F1EA x", "\xff\U0001F1E9\U0001F1EA x", ""},
      {"", "", ""},
      {"D", "D", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Display(c.name), c.display);
    EXPECT_EQ(Country(c.name), c.country);
  }
}

}  // namespace
}  // namespace ombrix::ipc
