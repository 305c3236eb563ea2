// Shadowsocks 2022 through the outbound, against the small server in ss2022_server.cpp (no
// packaged server speaks this edition, so everything here is proven against that server
// only), and its pieces on their own: the replay window and the reply checks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_full.h"
#include "core/config.h"
#include "core/core.h"
#include "core/outbound.h"
#include "core/shadowsocks.h"
#include "core/socks_address.h"
#include "core/with_timeout.h"
#include "packet_echo.h"
#include "peers.h"
#include "ss2022_server.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::RunOnLoop;
using testing::Ss2022Fault;
using testing::Ss2022Server;
using testing::WaitFor;

struct Method {
  const char* name;
  AeadKind kind;
  bool identity;  // the password is "iPSK:uPSK"
};

const Method kMethods[] = {
    {"2022-blake3-aes-128-gcm", AeadKind::kAes128Gcm, false},
    {"2022-blake3-aes-256-gcm", AeadKind::kAes256Gcm, false},
    {"2022-blake3-chacha20-poly1305", AeadKind::kChacha20Poly1305, false},
    {"2022-blake3-aes-128-gcm", AeadKind::kAes128Gcm, true},
    {"2022-blake3-aes-256-gcm", AeadKind::kAes256Gcm, true},
};

// A server with fresh keys and the outbound's password for it.
struct ServerSetup {
  std::unique_ptr<Ss2022Server> server;
  std::string password;
  std::string method;
};

ServerSetup Start(const Method& m, Ss2022Fault fault = Ss2022Fault::kNone, bool wrong_key = false) {
  size_t size = AeadKeySize(m.kind);
  std::string key = base::RandomBytes(size);
  std::vector<std::string> server_keys = {key};
  std::string password = base::Base64(wrong_key ? base::RandomBytes(size) : key);
  if (m.identity) {
    std::string user = base::RandomBytes(size), other = base::RandomBytes(size);
    server_keys = {key, other, user};
    password.append(":").append(base::Base64(wrong_key ? base::RandomBytes(size) : user));
  }
  return {std::make_unique<Ss2022Server>(m.kind, server_keys, fault), password, m.name};
}

std::string Outbound(const ServerSetup& s) {
  return R"({"tag":"p0","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1",
      "port":)" +
         std::to_string(s.server->port()) + R"(,"method":")" + s.method + R"(","password":")" +
         s.password + R"("}]}})";
}

base::Result<OutboundConfig> LoadOne(const std::string& json) {
  OMBRIX_ASSIGN_OR_RETURN(auto j, base::ParseJson(json));
  OutboundConfig c;
  OMBRIX_RETURN_IF_ERROR(LoadOutbound(j, c));
  return c;
}

std::string Name(const Method& m) {
  std::string n = m.name;
  for (char& c : n) c = std::isalnum(uint8_t(c)) ? c : '_';
  return n + (m.identity ? "_identity" : "");
}

class Ss2022 : public ::testing::TestWithParam<Method> {};

TEST_P(Ss2022, CarriesTenMebibytesEachWay) {
  ServerSetup s = Start(GetParam());
  auto in = Instance::Start(R"({"inbounds":[{"tag":"local","protocol":"mixed",
      "listen":"127.0.0.1","port":0}],"outbounds":[)" +
                            Outbound(s) + R"(],"stats":{},
      "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})");
  ASSERT_TRUE(in.ok()) << in.error().text();
  auto& instance = **in;
  int fd = testing::SocksDial(*instance.InboundPort("local"), "127.0.0.1", 4321);
  ASSERT_GE(fd, 0);
  const size_t kBody = 10 << 20;
  std::string body = Pattern(kBody, 5);
  std::string got = testing::EchoThrough(fd, body);
  ::close(fd);
  ASSERT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the bytes came back changed";
  EXPECT_EQ(s.server->destinations(), std::vector<std::string>{"127.0.0.1:4321"});
  auto counter = [&](const char* dir) {
    return instance.Counter(std::string("outbound>>>p0>>>traffic>>>") + dir).value_or(-1);
  };
  EXPECT_TRUE(WaitFor([&] {
    return counter("uplink") == int64_t(kBody) && counter("downlink") == int64_t(kBody);
  })) << "uplink "
      << counter("uplink") << " downlink " << counter("downlink");
  EXPECT_TRUE(instance.Close().ok());
}

std::string EchoDatagrams(const ServerSetup& s, int64_t& up, int64_t& down) {
  auto config = LoadOne(Outbound(s));
  if (!config.ok()) return config.error().text();
  Counter up_counter{0}, down_counter{0};
  auto out = MakeOutbound(*config, {&up_counter, &down_counter});
  int64_t sent = 0, received = 0;
  std::string failed = testing::EchoThroughFlow(*out, 5353, {1, 700, 1200, 1400}, sent, received);
  up = up_counter.load() - sent;
  down = down_counter.load() - received;
  return failed;
}

TEST_P(Ss2022, CarriesUdpDatagrams) {
  ServerSetup s = Start(GetParam());
  int64_t up = -1, down = -1;
  EXPECT_EQ(EchoDatagrams(s, up, down), "");
  EXPECT_EQ(up, 0) << "the uplink counts payload only";
  EXPECT_EQ(down, 0);
  auto dests = s.server->destinations();
  ASSERT_FALSE(dests.empty());
  EXPECT_EQ(dests[0], "127.0.0.1:5353");
}

// A replayed, a stale, another session's and a forged packet come before each answer: each
// is dropped and the answer still comes through.
TEST_P(Ss2022, DropsBadServerPackets) {
  ServerSetup s = Start(GetParam(), Ss2022Fault::kBadPackets);
  int64_t up = -1, down = -1;
  EXPECT_EQ(EchoDatagrams(s, up, down), "");
  EXPECT_EQ(down, 0) << "a dropped packet was counted";
}

TEST_P(Ss2022, DropsStalePackets) {
  ServerSetup s = Start(GetParam(), Ss2022Fault::kStaleTime);
  auto config = LoadOne(Outbound(s));
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto out = MakeOutbound(*config, {});
  std::string got = RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"127.0.0.1", 53};
    auto flow = co_await out->DialPacket(target);
    if (!flow.ok()) co_return flow.error().text();
    base::Error sent = co_await (*flow)->Send("ping");
    if (!sent.ok()) co_return sent.text();
    auto reply = co_await WithTimeout((*flow)->Receive(), 500ms);
    (*flow)->Close();
    co_return reply.ok() ? "got " + *reply : std::string("nothing");
  });
  EXPECT_EQ(got, "nothing");
  EXPECT_FALSE(s.server->destinations().empty()) << "the packet never reached the server";
}

INSTANTIATE_TEST_SUITE_P(Methods, Ss2022, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return Name(info.param); });

// Dials through the outbound, writes, reads: the reason something failed, "timed out", or
// "read succeeded".
std::string FirstReadFailure(const ServerSetup& s) {
  auto config = LoadOne(Outbound(s));
  if (!config.ok()) return "load: " + config.error().text();
  auto out = MakeOutbound(*config, {});
  return RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"127.0.0.1", 7};
    auto up = co_await out->Dial(target);
    if (!up.ok()) co_return up.error().text();
    std::string hello = "hello";
    base::Error sent = co_await up->stream->Write(hello);
    if (!sent.ok()) co_return sent.text();
    std::vector<char> buf(64);
    auto n = co_await WithTimeout(up->stream->ReadSome(buf), 1s);
    if (n.ok()) co_return std::string("read succeeded");
    co_return n.error().text();
  });
}

struct BadReply {
  const char* name;
  Ss2022Fault fault;
  bool wrong_key;
  std::string want;  // after "shadowsocks 127.0.0.1:PORT: "
};

TEST(Ss2022Faults, EachBadReplyFailsNamingTheServer) {
  const BadReply cases[] = {
      {"none", Ss2022Fault::kNone, false, "read succeeded"},
      {"wrong key", Ss2022Fault::kNone, true, "timed out"},
      {"stale", Ss2022Fault::kStaleTime, false,
       "the reply's time is -40 s off ours (a replay, or one of the clocks is wrong)"},
      {"other salt", Ss2022Fault::kOtherSalt, false,
       "the reply answers another request (a replay?)"},
      {"request type", Ss2022Fault::kRequestType, false,
       "the reply's header has type 0, not a response's"},
      {"garbage", Ss2022Fault::kGarbage, false, "the reply did not decrypt (wrong key or method?)"},
  };
  for (const Method& m : {kMethods[0], kMethods[2], kMethods[4]}) {
    for (const BadReply& c : cases) {
      ServerSetup s = Start(m, c.fault, c.wrong_key);
      std::string want = c.want;
      if (want != "read succeeded" && want != "timed out") {
        want = "shadowsocks 127.0.0.1:" + std::to_string(s.server->port()) + ": " + want;
      }
      EXPECT_EQ(FirstReadFailure(s), want) << Name(m) << " " << c.name;
      if (c.wrong_key) {
        EXPECT_EQ(s.server->refused(), 1) << Name(m);
      }
    }
  }
}

// The request's first payload rides in its header; the same request sent again is refused
// as a replay.
TEST(Ss2022Framing, PayloadInTheHeaderAndReplayedRequests) {
  for (const Method& m : kMethods) {
    ServerSetup s = Start(m);
    auto keys = Ss2022Keys(m.kind, s.password);
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    Ss2022Writer writer(m.kind, *keys);
    std::string address;
    ASSERT_TRUE(AppendSocksAddress(Target{"example.org", 443}, address).ok());
    std::string request;
    std::string payload = Pattern(70000, 1);  // more than one header chunk holds
    writer.AppendRequest(address, payload, request);
    for (int round = 0; round < 2; ++round) {
      int fd = testing::ConnectLoopback(s.server->port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
      ::shutdown(fd, SHUT_WR);
      Ss2022Reader reader(m.kind, keys->back(), writer.salt());
      std::string got;
      while (got.size() < payload.size()) {
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reader.Push(std::span<const char>(buf, size_t(n)));
        for (;;) {
          auto chunk = reader.Next();
          ASSERT_TRUE(chunk.ok()) << chunk.error().text();
          if (!chunk->has_value()) break;
          got.append(**chunk);
        }
      }
      ::close(fd);
      if (round == 0) {
        EXPECT_TRUE(got == payload) << Name(m) << ": " << got.size() << " bytes came back";
      } else {
        EXPECT_EQ(got, "") << Name(m) << ": a replayed request was served";
      }
    }
    EXPECT_EQ(s.server->refused(), 1) << Name(m);
    EXPECT_EQ(s.server->destinations(), std::vector<std::string>{"example.org:443"});
  }
}

TEST(Ss2022Framing, ReplayWindow) {
  ReplayWindow w;
  struct Step {
    uint64_t id;
    bool fresh;
  };
  // In order, a repeat, late but inside the window, far ahead, then behind the window; last,
  // the greatest ids there are.
  constexpr uint64_t kLast = UINT64_MAX;
  const Step steps[] = {{0, true},    {1, true},    {1, false},   {5, true},     {3, true},
                        {3, false},   {2, true},    {5, false},   {2000, true},  {5, false},
                        {977, true},  {976, false}, {1999, true}, {2000, false}, {3100, true},
                        {2077, true}, {2076, false}, {kLast - 1, true}, {kLast, true},
                        {kLast, false}, {kLast - 1, false}};
  for (const Step& s : steps) {
    EXPECT_EQ(w.Fresh(s.id), s.fresh) << s.id;
    if (w.Fresh(s.id)) w.Accept(s.id);
  }
}

// Checking alone records nothing: a packet that fails later checks may come again.
TEST(Ss2022Framing, ReplayWindowRecordsOnlyAccepted) {
  ReplayWindow w;
  EXPECT_TRUE(w.Fresh(7));
  EXPECT_TRUE(w.Fresh(7));
  w.Accept(7);
  EXPECT_FALSE(w.Fresh(7));
}

TEST(Ss2022Keys, PasswordForms) {
  std::string k16 = base::Base64(std::string(16, 'a'));
  std::string k32 = base::Base64(std::string(32, 'b'));
  struct Case {
    AeadKind kind;
    std::string password;
    std::string want;  // the error, or the number of keys
  };
  const Case cases[] = {
      {AeadKind::kAes128Gcm, k16, "1"},
      {AeadKind::kAes128Gcm, k16 + ":" + k16 + ":" + k16, "3"},
      {AeadKind::kAes256Gcm, k32 + ":" + k32, "2"},
      {AeadKind::kChacha20Poly1305, k32, "1"},
      {AeadKind::kAes128Gcm, k32, "password: want base64 of a 16-byte key"},
      {AeadKind::kAes256Gcm, k16, "password: want base64 of a 32-byte key"},
      {AeadKind::kAes128Gcm, "not base64!", "password: want base64 of a 16-byte key"},
      {AeadKind::kAes128Gcm, k16 + ":", "password: want base64 of a 16-byte key in each part"},
      {AeadKind::kAes128Gcm, k16 + ":" + k32,
       "password: want base64 of a 16-byte key in each part"},
      {AeadKind::kChacha20Poly1305, k32 + ":" + k32,
       "password: identity keys (\"key:key\") need an AES method"},
  };
  for (const Case& c : cases) {
    auto keys = Ss2022Keys(c.kind, c.password);
    EXPECT_EQ(keys.ok() ? std::to_string(keys->size()) : keys.error().text(), c.want) << c.password;
  }
}

}  // namespace
}  // namespace ombrix::core
