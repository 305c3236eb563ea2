// The HTTP/2 client session against libnghttp2's own server side, byte for byte in memory:
// what the request says, how the bodies flow both ways within the windows, and how each way a
// server can refuse or break off ends the session with its reason.
#include "core/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <functional>
#include <map>

#include "core/h2_stream.h"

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
};

const RefusalCase kRefusals[] = {
    {"NotFound", Answer(404), "server answered 404"},
    {"Redirect", Answer(301), "server answered 301"},
    {"Reset",
     [](nghttp2_session* s, int32_t stream) {
       nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream, NGHTTP2_REFUSED_STREAM);
     },
     "the server reset the stream (REFUSED_STREAM)"},
    {"GoAwayWithError",
     [](nghttp2_session* s, int32_t stream) {
       nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, stream, NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
     },
     "the server ended the connection (ENHANCE_YOUR_CALM)"},
    {"GoAwayBeforeTheStream",
     [](nghttp2_session* s, int32_t) {
       nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
     },
     "the server refused the stream (it is going away)"},
};

class H2Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(H2Refusal, EndsTheSessionWithTheReason) {
  Server server(GetParam().respond);
  auto client = Start();
  ASSERT_TRUE(client->Send(std::string("hello")).ok());
  server.Pump(*client);
  EXPECT_EQ(client->failure().text(), GetParam().failure);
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
