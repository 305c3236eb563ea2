// The HTTP/2 client session against libnghttp2's own server side, byte for byte in memory:
// what the request says, how the bodies flow both ways within the windows, and how each way a
// server can refuse or break off ends a stream or the whole session with its reason. Then
// several requests at once on one connection to nginx.
#include "core/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/h2_stream.h"
#include "core/outbound.h"
#include "packet_echo.h"
#include "nginx_peer.h"
#include "peers.h"

namespace ombrix::core {
namespace {

// A server session that answers the first request as `respond` says and keeps what it heard.
class Server {
 public:
  using Respond = std::function<void(nghttp2_session*, int32_t stream)>;
  explicit Server(Respond respond, bool auto_window = true) : respond_(std::move(respond)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(
        cb, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
          static_cast<Server*>(user)->out_.append(reinterpret_cast<const char*>(data), len);
          return ssize_t(len);
        });
    nghttp2_session_callbacks_set_on_header_callback(cb, [](nghttp2_session*, const nghttp2_frame*,
                                                            const uint8_t* name, size_t nlen,
                                                            const uint8_t* value, size_t vlen,
                                                            uint8_t, void* user) {
      static_cast<Server*>(user)->headers[std::string(reinterpret_cast<const char*>(name), nlen)] =
          std::string(reinterpret_cast<const char*>(value), vlen);
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) {
          static_cast<Server*>(user)->body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session* s, const nghttp2_frame* frame, void* user) {
          auto* self = static_cast<Server*>(user);
          if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->respond_(s, frame->hd.stream_id);
          }
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self->body_ended = true;
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, auto_window ? 0 : 1);
    nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Server() { nghttp2_session_del(session_); }

  // Hands bytes back and forth until neither side has anything more to say.
  void Pump(H2Session& client) {
    for (int round = 0; round < 10000; ++round) {
      auto to_server = client.TakeOutput();
      ASSERT_TRUE(to_server.ok());
      if (!to_server->empty()) {
        ASSERT_GE(
            nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(to_server->data()),
                                     to_server->size()),
            0);
      }
      ASSERT_EQ(nghttp2_session_send(session_), 0);
      std::string to_client = std::move(out_);
      out_.clear();
      if (!to_client.empty()) (void)client.Receive(to_client);
      if (to_server->empty() && to_client.empty()) return;
    }
    FAIL() << "the sessions never settled";
  }

  nghttp2_session* session() { return session_; }
  std::map<std::string, std::string> headers;
  std::string body;
  bool body_ended = false;

 private:
  nghttp2_session* session_ = nullptr;
  Respond respond_;
  std::string out_;
};

H2Request Request() {
  H2Request r;
  r.authority = "cdn.example";
  r.path = "/carrier";
  r.headers = {{"user-agent", "probe/1"}};
  return r;
}

// A response whose body is `size` bytes of 'x', sent as fast as the window allows.
struct Body {
  size_t left;
  bool stall = false;  // holds the body back after the head
};

Server::Respond Answer(int status, std::shared_ptr<Body> body = nullptr) {
  return [status, body](nghttp2_session* s, int32_t stream) {
    std::string code = std::to_string(status);
    nghttp2_nv nv[] = {
        {(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE}};
    if (!body) {
      nghttp2_submit_response(s, stream, nv, 1, nullptr);
      return;
    }
    nghttp2_data_provider p{};
    p.source.ptr = body.get();
    p.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void*) -> ssize_t {
      auto* b = static_cast<Body*>(src->ptr);
      if (b->stall) return NGHTTP2_ERR_DEFERRED;
      size_t n = std::min(len, b->left);
      std::memset(buf, 'x', n);
      b->left -= n;
      if (b->left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return ssize_t(n);
    };
    nghttp2_submit_response(s, stream, nv, 1, &p);
  };
}

std::unique_ptr<H2Session> Start() {
  auto s = H2Session::Start(Request());
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(H2Session, CarriesBothBodiesWithTheRequestAsGiven) {
  auto body = std::make_shared<Body>(Body{300000});
  Server server(Answer(200, body));
  auto client = Start();
  ASSERT_TRUE(client->Send(std::string(200000, 'u')).ok());
  client->EndSend();
  std::string got;
  std::vector<char> buf(70000);
  for (int i = 0; i < 100 && !client->ended(); ++i) {
    server.Pump(*client);
    size_t n = client->Take(buf);
    got.append(buf.data(), n);
  }
  ASSERT_TRUE(client->failure().ok()) << client->failure().text();
  EXPECT_TRUE(client->answered());
  EXPECT_TRUE(client->ended());
  EXPECT_EQ(got, std::string(300000, 'x'));
  EXPECT_EQ(server.body, std::string(200000, 'u'));
  EXPECT_TRUE(server.body_ended);
  EXPECT_EQ(server.headers[":method"], "PUT");
  EXPECT_EQ(server.headers[":scheme"], "https");
  EXPECT_EQ(server.headers[":authority"], "cdn.example");
  EXPECT_EQ(server.headers[":path"], "/carrier");
  EXPECT_EQ(server.headers["user-agent"], "probe/1");
}

// A reader that takes nothing holds the server to one window, however much it has to send.
TEST(H2Session, UntakenBytesStopTheServerAtTheWindow) {
  auto body = std::make_shared<Body>(Body{8 * H2Session::kWindow});
  Server server(Answer(200, body));
  auto client = Start();
  server.Pump(*client);
  EXPECT_EQ(client->pending(), H2Session::kWindow);
  std::vector<char> buf(H2Session::kWindow / 2);
  EXPECT_EQ(client->Take(buf), buf.size());
  server.Pump(*client);
  EXPECT_EQ(client->pending(), H2Session::kWindow) << "taking reopened the window by as much";
  EXPECT_EQ(body->left, 8 * H2Session::kWindow - H2Session::kWindow * 3 / 2);
}

// A server that does not consume what it gets leaves the rest of the upstream bytes unsent.
TEST(H2Session, UpstreamWaitsForTheServersWindow) {
  Server server(Answer(200, std::make_shared<Body>(Body{1})), /*auto_window=*/false);
  auto client = Start();
  ASSERT_TRUE(client->Send(std::string(1 << 20, 'u')).ok());
  server.Pump(*client);
  EXPECT_EQ(server.body.size(), 65535u) << "the default initial window";
  EXPECT_EQ(client->unsent(), (1u << 20) - 65535u);
}

struct RefusalCase {
  const char* name;
  std::function<void(nghttp2_session*, int32_t)> respond;
  const char* failure;
  bool refused = false;  // unseen by the server: the request may go again elsewhere
};

const RefusalCase kRefusals[] = {
    {"NotFound", Answer(404), "server answered 404"},
    {"Redirect", Answer(301), "server answered 301"},
    {"Reset",
     [](nghttp2_session* s, int32_t stream) {
       nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream, NGHTTP2_REFUSED_STREAM);
     },
     "the server reset the stream (REFUSED_STREAM)", true},
    {"GoAwayWithError",
     [](nghttp2_session* s, int32_t stream) {
       nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, stream, NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
     },
     "the server ended the connection (ENHANCE_YOUR_CALM)"},
    {"GoAwayBeforeTheStream",
     [](nghttp2_session* s, int32_t) {
       nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
     },
     "the server refused the stream (it is going away)", true},
};

class H2Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(H2Refusal, EndsTheSessionWithTheReason) {
  Server server(GetParam().respond);
  auto client = Start();
  ASSERT_TRUE(client->Send(std::string("hello")).ok());
  server.Pump(*client);
  EXPECT_EQ(client->failure().text(), GetParam().failure);
  EXPECT_EQ(client->refused(client->first()), GetParam().refused);
  EXPECT_FALSE(client->ended());
  EXPECT_EQ(client->pending(), 0u);
  EXPECT_FALSE(client->Send(std::string("more")).ok());
}

INSTANTIATE_TEST_SUITE_P(Servers, H2Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(H2Session, EndOfConnectionMidResponseIsAFailure) {
  Server server(Answer(200, std::make_shared<Body>(Body{10, true})));
  auto client = Start();
  server.Pump(*client);
  EXPECT_TRUE(client->answered());
  client->ReceiveEnd();
  EXPECT_EQ(client->failure().text(), "the server closed the connection mid-response");
  EXPECT_FALSE(client->ended());
}

nghttp2_nv Nv(const char* name, const char* value) {
  return {(uint8_t*)name, (uint8_t*)value, std::strlen(name), std::strlen(value),
          NGHTTP2_NV_FLAG_NONE};
}

// The fields of the head and of the trailers are there to read once the response ended, the
// trailers' last; in a response of one HEADERS frame too.
TEST(H2Session, KeepsTheFieldsOfHeadAndTrailers) {
  struct Case {
    const char* name;
    Server::Respond respond;
  };
  const Case cases[] = {
      {"trailers",
       [](nghttp2_session* s, int32_t stream) {
         nghttp2_nv head[] = {Nv(":status", "200"), Nv("grpc-status", "0"),
                              Nv("content-type", "application/grpc")};
         nghttp2_submit_headers(s, NGHTTP2_FLAG_NONE, stream, nullptr, head, 3, nullptr);
         nghttp2_nv trailers[] = {Nv("grpc-status", "12"), Nv("grpc-message", "no%20such")};
         nghttp2_submit_headers(s, NGHTTP2_FLAG_END_STREAM, stream, nullptr, trailers, 2, nullptr);
       }},
      {"head alone",
       [](nghttp2_session* s, int32_t stream) {
         nghttp2_nv head[] = {Nv(":status", "200"), Nv("content-type", "application/grpc"),
                              Nv("grpc-status", "12"), Nv("grpc-message", "no%20such")};
         nghttp2_submit_response(s, stream, head, 4, nullptr);
       }},
  };
  for (const auto& c : cases) {
    Server server(c.respond);
    auto client = Start();
    server.Pump(*client);
    ASSERT_TRUE(client->failure().ok()) << c.name << ": " << client->failure().text();
    EXPECT_TRUE(client->ended()) << c.name;
    EXPECT_EQ(client->ResponseField("grpc-status").value_or("none"), "12") << c.name;
    EXPECT_EQ(client->ResponseField("grpc-message").value_or("none"), "no%20such") << c.name;
    EXPECT_EQ(client->ResponseField("content-type").value_or("none"), "application/grpc");
    EXPECT_FALSE(client->ResponseField(":status").has_value());
    EXPECT_FALSE(client->ResponseField("absent").has_value());
  }
}

TEST(H2Session, BytesThatAreNotHttp2Fail) {
  auto client = Start();
  ASSERT_TRUE(client->TakeOutput().ok());
  (void)client->Receive(std::string("HTTP/1.1 400 Bad Request\r\n\r\n"));
  auto goaway = client->TakeOutput();
  ASSERT_TRUE(goaway.ok());
  EXPECT_FALSE(goaway->empty());
  const std::string& why = client->failure().text();
  EXPECT_NE(why.find("invalid HTTP/2 from the server"), std::string::npos) << why;
}

// Several requests on one connection, each answered as `respond` says for its stream: a
// body of `size` bytes of a letter of its own, or a refusal.
struct StreamAnswer {
  size_t size = 0;
  char fill = 'x';
};

Server::Respond PerStream(std::map<int32_t, std::function<void(nghttp2_session*, int32_t)>> by_id) {
  return [by_id](nghttp2_session* s, int32_t stream) { by_id.at(stream)(s, stream); };
}

std::function<void(nghttp2_session*, int32_t)> BodyOf(size_t size, char fill) {
  auto body = std::make_shared<Body>(Body{size});
  return [body, fill](nghttp2_session* s, int32_t stream) {
    static const char kOk[] = "200";
    nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)kOk, 7, 3, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider p{};
    p.source.ptr = body.get();
    // The fill letter rides in the stream's user data.
    nghttp2_session_set_stream_user_data(s, stream, reinterpret_cast<void*>(intptr_t(fill)));
    p.read_callback = [](nghttp2_session* session, int32_t id, uint8_t* buf, size_t len,
                         uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      auto* b = static_cast<Body*>(src->ptr);
      size_t n = std::min(len, b->left);
      std::memset(buf, int(intptr_t(nghttp2_session_get_stream_user_data(session, id))), n);
      b->left -= n;
      if (b->left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return ssize_t(n);
    };
    nghttp2_submit_response(s, stream, nv, 1, &p);
  };
}

// Opens `count` requests after the first; gives every stream id, the first's first.
std::vector<int32_t> OpenMore(H2Session& client, int count) {
  std::vector<int32_t> ids = {client.first()};
  for (int i = 0; i < count; ++i) {
    H2Request r = Request();
    r.method = "GET";
    r.body = false;
    auto id = client.Open(r);
    EXPECT_TRUE(id.ok()) << id.error().text();
    if (id.ok()) ids.push_back(*id);
  }
  return ids;
}

// Takes from every stream in turn, a little at a time, until each ended or failed.
std::map<int32_t, std::string> TakeAll(Server& server, H2Session& client,
                                       const std::vector<int32_t>& ids) {
  std::map<int32_t, std::string> got;
  std::vector<char> buf(50000);
  for (int round = 0; round < 1000; ++round) {
    server.Pump(client);
    bool open = false;
    for (int32_t id : ids) {
      got[id].append(buf.data(), client.Take(id, buf));
      open = open || (!client.ended(id) && client.failure(id).ok());
    }
    if (!open) break;
  }
  return got;
}

TEST(H2Session, StreamsShareTheConnectionWindowAndInterleave) {
  Server server(PerStream({{1, BodyOf(3 * H2Session::kWindow, 'a')},
                           {3, BodyOf(3 * H2Session::kWindow, 'b')},
                           {5, BodyOf(3 * H2Session::kWindow, 'c')}}));
  auto client = Start();
  client->EndSend();
  std::vector<int32_t> ids = OpenMore(*client, 2);
  ASSERT_EQ(ids, (std::vector<int32_t>{1, 3, 5}));
  server.Pump(*client);
  size_t total = 0;
  for (int32_t id : ids) {
    EXPECT_GT(client->pending(id), 0u) << "stream " << id << " got nothing while others did";
    total += client->pending(id);
  }
  EXPECT_EQ(total, H2Session::kWindow) << "one connection window for all streams";

  auto got = TakeAll(server, *client, ids);
  const char fill[] = {'a', 'b', 'c'};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(client->ended(ids[i])) << client->failure(ids[i]).text();
    EXPECT_EQ(got[ids[i]], std::string(3 * H2Session::kWindow, fill[i])) << "stream " << ids[i];
  }
}

// A reset and a refusal fail their own streams; the others and the connection go on.
TEST(H2Session, AStreamsFailureIsItsOwn) {
  Server server(PerStream({{1, BodyOf(2 * H2Session::kWindow, 'a')},
                           {3,
                            [](nghttp2_session* s, int32_t stream) {
                              nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream,
                                                        NGHTTP2_INTERNAL_ERROR);
                            }},
                           {5, Answer(403)},
                           {7, BodyOf(2 * H2Session::kWindow, 'd')},
                           {9, BodyOf(10, 'e')}}));
  auto client = Start();
  client->EndSend();
  std::vector<int32_t> ids = OpenMore(*client, 3);
  auto got = TakeAll(server, *client, ids);
  EXPECT_EQ(client->failure(3).text(), "the server reset the stream (INTERNAL_ERROR)");
  EXPECT_EQ(client->failure(5).text(), "server answered 403");
  EXPECT_FALSE(client->refused(3)) << "a reset after the server took the request";
  EXPECT_FALSE(client->refused(5));
  EXPECT_TRUE(client->ended(1)) << client->failure(1).text();
  EXPECT_TRUE(client->ended(7)) << client->failure(7).text();
  EXPECT_EQ(got[1], std::string(2 * H2Session::kWindow, 'a'));
  EXPECT_EQ(got[7], std::string(2 * H2Session::kWindow, 'd'));
  EXPECT_TRUE(client->connection_failure().ok());
  std::vector<int32_t> later = OpenMore(*client, 1);
  ASSERT_EQ(later.size(), 2u);
  got = TakeAll(server, *client, later);
  EXPECT_EQ(got[9], "eeeeeeeeee") << "the connection still takes requests";
}

// Bytes of a stream dropped before they were taken go back to the connection's window.
TEST(H2Session, ForgettingAStreamReopensTheConnectionWindow) {
  Server server(PerStream({{1, BodyOf(4 * H2Session::kWindow, 'a')},
                           {3, BodyOf(H2Session::kWindow, 'b')}}));
  auto client = Start();
  client->EndSend();
  server.Pump(*client);
  ASSERT_EQ(client->pending(), H2Session::kWindow);
  std::vector<int32_t> ids = OpenMore(*client, 1);
  server.Pump(*client);
  EXPECT_EQ(client->pending(3), 0u) << "the connection's window is full";
  client->Forget(1);
  EXPECT_EQ(client->pending(1), 0u);
  auto got = TakeAll(server, *client, {3});
  EXPECT_EQ(got[3], std::string(H2Session::kWindow, 'b'));
}

struct ConnectionFailureCase {
  const char* name;
  std::function<void(nghttp2_session*)> fail;  // what the server does once all are open
  std::vector<int32_t> finished;               // streams that still end well
  const char* failure;                         // of every other stream
  bool refused;                                // the others may go again elsewhere
};

const ConnectionFailureCase kConnectionFailures[] = {
    {"GoAwayWithError",
     [](nghttp2_session* s) {
       nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 5, NGHTTP2_PROTOCOL_ERROR, nullptr, 0);
     },
     {},
     "the server ended the connection (PROTOCOL_ERROR)",
     false},
    {"GoAwayAfterTheSecond",
     [](nghttp2_session* s) {
       nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 3, NGHTTP2_NO_ERROR, nullptr, 0);
     },
     {1, 3},
     "the server refused the stream (it is going away)",
     true},
};

class H2ConnectionFailure : public ::testing::TestWithParam<ConnectionFailureCase> {};

TEST_P(H2ConnectionFailure, FailsTheStreamsItCovers) {
  auto stalled = [](nghttp2_session*, int32_t) {};  // answered once the failure is out
  Server server(PerStream({{1, stalled}, {3, stalled}, {5, stalled}}));
  auto client = Start();
  client->EndSend();
  std::vector<int32_t> ids = OpenMore(*client, 2);
  server.Pump(*client);
  GetParam().fail(server.session());
  std::vector<std::function<void(nghttp2_session*, int32_t)>> answers;  // hold their bodies
  for (int32_t id : GetParam().finished) {
    answers.push_back(BodyOf(1000, 'z'));
    answers.back()(server.session(), id);
  }
  auto got = TakeAll(server, *client, ids);
  for (int32_t id : ids) {
    bool finishes = std::count(GetParam().finished.begin(), GetParam().finished.end(), id) != 0;
    if (finishes) {
      EXPECT_TRUE(client->ended(id)) << id << ": " << client->failure(id).text();
      EXPECT_EQ(got[id], std::string(1000, 'z'));
    } else {
      EXPECT_EQ(client->failure(id).text(), GetParam().failure) << id;
    }
    EXPECT_EQ(client->refused(id), !finishes && GetParam().refused) << id;
  }
  EXPECT_TRUE(client->going_away());
  EXPECT_FALSE(client->Open(Request()).ok()) << "no new request after the server's GOAWAY";
}

INSTANTIATE_TEST_SUITE_P(Servers, H2ConnectionFailure, ::testing::ValuesIn(kConnectionFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(H2Session, EndOfConnectionFailsEveryOpenStream) {
  auto stalled = [](nghttp2_session*, int32_t) {};
  Server server(PerStream({{1, BodyOf(10, 'a')}, {3, stalled}, {5, Answer(200, std::make_shared<Body>(Body{10, true}))}}));
  auto client = Start();
  client->EndSend();
  std::vector<int32_t> ids = OpenMore(*client, 2);
  auto got = TakeAll(server, *client, {1});
  ASSERT_TRUE(client->ended(1));
  client->ReceiveEnd();
  EXPECT_TRUE(client->ended(1)) << "a finished stream stays finished";
  EXPECT_EQ(client->failure(3).text(), "the server closed the connection before answering");
  EXPECT_EQ(client->failure(5).text(), "the server closed the connection mid-response");
  EXPECT_FALSE(client->connection_failure().ok());
}

// nginx serving files over h2c (HTTP/2 with prior knowledge) from `dir`, on `port`; "/gone" is
// answered 404 and "/dropped" has the connection's stream reset.
std::unique_ptr<testing::Peer> StartH2cNginx(const testing::TempDir& dir, uint16_t port) {
  return testing::StartNginxWith(
      dir, "  server { listen 127.0.0.1:" + std::to_string(port) + " http2; root " +
               dir.path().string() +
               "/files;\n    location = /gone { return 404; }\n"
               "    location = /dropped { return 444; } }");
}

// What one request gave: its body, and the reason it failed.
struct Fetched {
  std::string body;
  std::string failure;
  bool done = false;
};

// Reads `stream` to its end in small bites, as a slow reader would.
Task<void> ReadToEnd(StreamPtr stream, Fetched& into) {
  std::vector<char> buf(7000);
  for (;;) {
    auto n = co_await stream->ReadSome(buf);
    if (!n.ok()) {
      into.failure = n.error().text();
      break;
    }
    if (*n == 0) break;
    into.body.append(buf.data(), *n);
  }
  into.done = true;
}

TEST(H2Connection, CarriesSeveralRequestsAtOnceToNginx) {
  if (testing::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "files");
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each larger than both windows, so every one is read past them several times over.
    files[names[i]] = testing::Pattern(3 * H2Session::kWindow + i * 1000, uint32_t(i + 1));
    std::ofstream(dir.path() / "files" / names[i], std::ios::binary) << files[names[i]];
  }
  uint16_t port = testing::FreePort();
  auto nginx = StartH2cNginx(dir, port);
  ASSERT_TRUE(testing::WaitListening(port)) << "nginx did not start";

  std::map<std::string, Fetched> got;
  std::string failure = testing::RunOnLoop<std::string>([&]() -> Task<std::string> {
    using namespace std::chrono_literals;
    SockOpt options;
    auto socket = co_await ConnectTcp("127.0.0.1", port, options, ResolveFamily::kAny);
    if (!socket.ok()) co_return socket.error().text();
    auto connection = co_await H2Connection::Connect(
        std::make_unique<SocketStream>(std::move(*socket)), 5s);
    if (!connection.ok()) co_return connection.error().text();
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> paths = {"a", "b", "gone", "c", "dropped", "d"};
    for (const auto& path : paths) {
      H2Request r;
      r.method = "GET";
      r.scheme = "http";
      r.authority = "localhost";
      r.path = "/" + path;
      r.body = false;
      auto stream = (*connection)->Open(r);
      if (!stream.ok()) co_return stream.error().text();
      asio::co_spawn(ex, ReadToEnd(std::move(*stream), got[path]), asio::detached);
    }
    asio::steady_timer wait(ex);
    for (int i = 0; i < 1000; ++i) {
      bool all = true;
      for (const auto& path : paths) all = all && got[path].done;
      if (all) break;
      wait.expires_after(10ms);
      (void)co_await wait.async_wait(kNoThrow);
    }
    base::Error e = (*connection)->failure();
    co_return e.ok() ? std::string() : e.text();
  });
  EXPECT_EQ(failure, "") << "the connection outlives its streams' failures";
  for (const auto& name : names) {
    EXPECT_EQ(got[name].failure, "") << name;
    EXPECT_TRUE(got[name].body == files[name]) << name << ": " << got[name].body.size() << " bytes";
  }
  EXPECT_EQ(got["gone"].failure, "server answered 404");
  EXPECT_TRUE(got["dropped"].done);
  EXPECT_TRUE(got["dropped"].failure.starts_with("the server reset the stream ("))
      << got["dropped"].failure;
}

TEST(H2Request, FollowsTheHttpSettings) {
  TransportSettings t;
  t.kind = TransportKind::kH2;
  t.tls = true;
  t.path = "/carrier";
  t.h2_headers = {{"User-Agent", {"probe/1"}}, {"Accept", {"a", "b"}}, {"Connection", {"x"}}};
  H2Request r = H2RequestFor(t, "10.0.0.1");
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.authority, "10.0.0.1") << "no host, no TLS name: the server's address";
  EXPECT_EQ(r.path, "/carrier");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"user-agent", "probe/1"}, {"accept", "a"}, {"accept", "b"}};
  EXPECT_EQ(r.headers, fields) << "lower-case names, one field a value, no connection fields";

  t.tls_settings.server_name = "tls.example";
  EXPECT_EQ(H2RequestFor(t, "10.0.0.1").authority, "tls.example");
  t.h2_headers = {{"Host", {"header.example"}}};
  EXPECT_EQ(H2RequestFor(t, "10.0.0.1").authority, "header.example");
  t.hosts = {"a.example", "b.example", "c.example"};
  std::map<std::string, int> picked;
  for (int i = 0; i < 300; ++i) ++picked[H2RequestFor(t, "10.0.0.1").authority];
  EXPECT_EQ(picked.size(), 3u) << "each connection picks one of the hosts";
  EXPECT_EQ(picked.count("header.example"), 0u);
}

}  // namespace
}  // namespace ombrix::core
