// The Vision flow end to end against the test server in vision_server.*: the user's inner
// connection enters the local inbound, goes padded and then (for TLS 1.3) directly through
// the server to an echo service, and the bytes and the counters come out exact.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/encoding.h"
#include "base/json_full.h"
#include "certificates.h"
#include "core/config.h"
#include "core/core.h"
#include "core/outbound.h"
#include "core/with_timeout.h"
#include "packet_echo.h"
#include "peers.h"
#include "reality_server.h"
#include "vision_server.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::RunOnLoop;
using testing::TempDir;
using testing::VisionServer;
using testing::WaitFor;

constexpr size_t kBody = 10 << 20;
constexpr size_t kPiece = 64 << 10;
const std::string kUserId = "6d1b4a9e-63d2-4c2e-9f5a-2b8d7c1e0f34";
// The same id as 16 bytes.
const std::string kUuid =
    "\x6d\x1b\x4a\x9e\x63\xd2\x4c\x2e\x9f\x5a\x2b\x8d\x7c\x1e\x0f\x34";

const testing::TestCertificates& Certificates() { return testing::TrustedCertificates(); }

enum class Inner { kPlain, kTls12, kTls13 };

// The user's destination: echoes each connection, over TLS of one version or plain.
class InnerEcho {
 public:
  explicit InnerEcho(Inner inner) : inner_(inner) {
    if (inner != Inner::kPlain) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      int version = inner == Inner::kTls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
      SSL_CTX_set_min_proto_version(ctx_, version);
      SSL_CTX_set_max_proto_version(ctx_, version);
      (void)SSL_CTX_use_certificate_chain_file(ctx_, Certificates().cert.c_str());
      (void)SSL_CTX_use_PrivateKey_file(ctx_, Certificates().key.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = testing::ListenLoopback(4, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~InnerEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    testing::NoDelay(c);
    std::vector<char> buf(kPiece);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) goto done;
    }
    for (;;) {
      size_t n = 0;
      if (ssl != nullptr) {
        if (SSL_read_ex(ssl, buf.data(), buf.size(), &n) != 1) break;
        size_t written = 0;
        if (SSL_write_ex(ssl, buf.data(), n, &written) != 1) break;
      } else {
        ssize_t got = ::recv(c, buf.data(), buf.size(), 0);
        if (got <= 0 || ::send(c, buf.data(), size_t(got), MSG_NOSIGNAL) != got) break;
      }
    }
  done:
    SSL_free(ssl);
    ::close(c);
  }

  Inner inner_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// With a `fingerprint`, the outer TLS is our own TLS 1.3 client rather than OpenSSL's.
std::string VisionOutbound(uint16_t port, const char* flow = "xtls-rprx-vision",
                           std::string fingerprint = "") {
  std::string tls = R"("serverName":"localhost")";
  if (!fingerprint.empty()) tls += R"(,"fingerprint":")" + fingerprint + "\"";
  return R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"users":[{"id":")" + kUserId + R"(","encryption":"none",
         "flow":")" + flow + R"("}]}]},"streamSettings":{"network":"raw","security":"tls",
         "tlsSettings":{)" + tls + "}}}";
}

// The same user over REALITY to the test server with `public_key`.
std::string RealityVisionOutbound(uint16_t port, const std::string& public_key) {
  return R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"users":[{"id":")" + kUserId + R"(","encryption":"none",
         "flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"raw","security":"reality",
         "realitySettings":{"serverName":"www.example.com","fingerprint":"chrome",
         "shortId":"6ba85179","publicKey":")" + base::Base64URL(public_key) + R"("}}})";
}

// The Vision test server, behind REALITY's proof or behind ordinary TLS.
class AnyVisionServer {
 public:
  explicit AnyVisionServer(bool reality) {
    if (!reality) {
      tls_ = std::make_unique<VisionServer>(Certificates().cert, Certificates().key, kUuid);
      return;
    }
    auto [private_key, public_key] = testing::RealityKeyPair();
    public_key_ = public_key;
    testing::RealityServerOptions options;
    options.private_key = private_key;
    options.server_names = {"www.example.com"};
    options.short_ids = {std::string("\x6b\xa8\x51\x79", 4)};
    options.uuid = kUuid;
    reality_ = std::make_unique<testing::RealityServer>(options);
  }
  bool ok() const { return tls_ ? tls_->ok() : reality_->ok(); }
  testing::VisionSeen& seen() { return tls_ ? tls_->seen() : reality_->seen().vision; }
  std::string Outbound(const char* fingerprint) const {
    if (reality_) return RealityVisionOutbound(reality_->port(), public_key_);
    return VisionOutbound(tls_->port(), "xtls-rprx-vision", fingerprint);
  }

 private:
  std::unique_ptr<VisionServer> tls_;
  std::unique_ptr<testing::RealityServer> reality_;
  std::string public_key_;
};

std::string Document(const std::string& outbound) {
  return R"({"inbounds":[{"tag":"local","protocol":"mixed","listen":"127.0.0.1","port":0}],
    "outbounds":[)" + outbound + R"(],"stats":{},
    "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})";
}

// What an exchange moved on the user's socket, each way.
struct Moved {
  std::string error;
  int64_t up = 0, down = 0;
};

// Sends the body in pieces over `fd` (TLS of the inner's version, or plain), reading each
// piece's echo before the next.
Moved Exchange(int fd, Inner inner, const std::string& body) {
  Moved m;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (inner != Inner::kPlain) {
    ctx = SSL_CTX_new(TLS_client_method());
    int version = inner == Inner::kTls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) m.error = "inner handshake failed";
  }
  std::vector<char> buf(kPiece);
  for (size_t off = 0; off < body.size() && m.error.empty(); off += kPiece) {
    size_t n = std::min(kPiece, body.size() - off);
    size_t got = 0;
    if (ssl != nullptr) {
      size_t written = 0;
      if (SSL_write_ex(ssl, body.data() + off, n, &written) != 1) m.error = "inner write failed";
      while (m.error.empty() && got < n) {
        size_t r = 0;
        if (SSL_read_ex(ssl, buf.data() + got, n - got, &r) != 1) m.error = "inner read failed";
        got += r;
      }
    } else {
      if (::send(fd, body.data() + off, n, MSG_NOSIGNAL) != ssize_t(n)) m.error = "write failed";
      while (m.error.empty() && got < n) {
        ssize_t r = ::recv(fd, buf.data() + got, n - got, 0);
        if (r <= 0) m.error = "read failed";
        got += size_t(std::max<ssize_t>(r, 0));
      }
    }
    if (m.error.empty() && std::memcmp(buf.data(), body.data() + off, n) != 0) {
      m.error = "the bytes came back changed at " + std::to_string(off);
    }
  }
  if (ssl != nullptr) {
    m.up = int64_t(BIO_number_written(SSL_get_wbio(ssl)));
    m.down = int64_t(BIO_number_read(SSL_get_rbio(ssl)));
  } else {
    m.up = m.down = int64_t(body.size());
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return m;
}

struct FlowCase {
  const char* name;
  Inner inner;
  bool direct;  // both sides leave the outer TLS
  const char* fingerprint = "";
  bool reality = false;
};

class VisionFlow : public ::testing::TestWithParam<FlowCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(Certificates().ok) << "could not make the certificates"; }
};

TEST_P(VisionFlow, CarriesTenMebibytesEachWay) {
  const FlowCase& c = GetParam();
  AnyVisionServer server(c.reality);
  ASSERT_TRUE(server.ok());
  InnerEcho echo(c.inner);
  auto in = Instance::Start(Document(server.Outbound(c.fingerprint)));
  ASSERT_TRUE(in.ok()) << in.error().text();
  auto& instance = **in;
  int fd = testing::SocksDial(*instance.InboundPort("local"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  testing::NoDelay(fd);
  Moved moved = Exchange(fd, c.inner, Pattern(kBody, 11));
  EXPECT_EQ(moved.error, "");
  auto counter = [&](const char* dir) {
    return instance.Counter(std::string("outbound>>>p0>>>traffic>>>") + dir).value_or(-1);
  };
  EXPECT_TRUE(WaitFor([&] { return counter("uplink") == moved.up && counter("downlink") == moved.down; }))
      << "uplink " << counter("uplink") << " of " << moved.up << ", downlink "
      << counter("downlink") << " of " << moved.down;
  ::close(fd);
  auto& seen = server.seen();
  EXPECT_EQ(seen.flow_requests.load(), 1);
  EXPECT_EQ(seen.bad_blocks.load(), 0);
  if (c.direct) {
    EXPECT_EQ(seen.up_direct.load(), 1);
    EXPECT_EQ(seen.down_direct.load(), 1);
    // What came unsealed was the inner connection's own records, most of its bytes; with
    // what came in blocks before they are all of them, none twice.
    EXPECT_EQ(seen.raw_up_records.load(), 1);
    EXPECT_GT(seen.raw_up_bytes.load(), int64_t(kBody) * 9 / 10);
    EXPECT_EQ(seen.raw_up_bytes.load() + seen.padded_up_bytes.load(), moved.up);
  } else {
    EXPECT_EQ(seen.up_ended.load(), 1);
    EXPECT_EQ(seen.up_direct.load(), 0);
    EXPECT_EQ(seen.down_direct.load(), 0);
    EXPECT_EQ(seen.raw_up_bytes.load(), 0);
    EXPECT_LT(seen.padded_up_bytes.load(), moved.up);
  }
  EXPECT_TRUE(instance.Close().ok());
}

INSTANTIATE_TEST_SUITE_P(Inner, VisionFlow,
                         ::testing::Values(FlowCase{"Tls13", Inner::kTls13, true},
                                           FlowCase{"Tls12", Inner::kTls12, false},
                                           FlowCase{"Plain", Inner::kPlain, false},
                                           FlowCase{"Tls13OurHello", Inner::kTls13, true, "chrome"},
                                           FlowCase{"PlainOurHello", Inner::kPlain, false,
                                                    "firefox"},
                                           FlowCase{"Tls13Reality", Inner::kTls13, true, "", true},
                                           FlowCase{"Tls12Reality", Inner::kTls12, false, "", true},
                                           FlowCase{"PlainReality", Inner::kPlain, false, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

std::unique_ptr<Outbound> MakeOne(const std::string& json) {
  auto j = base::ParseJson(json);
  OutboundConfig c;
  EXPECT_TRUE(j.ok());
  base::Error e = LoadOutbound(*j, c);
  EXPECT_TRUE(e.ok()) << e.text();
  return MakeOutbound(c, {});
}

// A server whose first block says something it must not: the read fails naming the server.
TEST(VisionFlowServer, WrongFirstBlockFailsNamingTheServer) {
  ASSERT_TRUE(Certificates().ok);
  struct Case {
    int command;
    const char* error;
  };
  const Case cases[] = {
      {7, "bad padding: unknown padding command 7"},
      // Plain bytes would go on with nothing but TCP around them.
      {2, "the server switched to the direct copy on a connection that is not TLS 1.3"},
  };
  for (const auto& c : cases) {
    VisionServer server(Certificates().cert, Certificates().key, kUuid, c.command);
    InnerEcho echo(Inner::kPlain);
    auto out = MakeOne(VisionOutbound(server.port()));
    std::string failure = RunOnLoop<std::string>([&]() -> Task<std::string> {
      Target target{"127.0.0.1", echo.port()};
      auto up = co_await out->Dial(target);
      if (!up.ok()) co_return up.error().text();
      std::string hello = "hello";
      base::Error sent = co_await up->stream->Write(hello);
      if (!sent.ok()) co_return sent.text();
      std::vector<char> buf(64);
      auto n = co_await WithTimeout(up->stream->ReadSome(buf), 5s);
      co_return n.ok() ? std::string("read succeeded") : n.error().text();
    });
    EXPECT_EQ(failure, "vless 127.0.0.1:" + std::to_string(server.port()) + ": " + c.error);
  }
}

TEST(VisionFlowServer, QuicIsRefusedUnlessTheFlowLetsItThrough) {
  auto out = MakeOne(VisionOutbound(1));
  std::string failure = RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"127.0.0.1", 443};
    auto conn = co_await out->DialPacket(target);
    co_return conn.ok() ? std::string("dialled") : conn.error().text();
  });
  EXPECT_EQ(failure, "vless 127.0.0.1:1: flow \"xtls-rprx-vision\" refuses UDP to port 443 "
                     "(QUIC); \"xtls-rprx-vision-udp443\" lets it through");
  auto lets = MakeOne(VisionOutbound(1, "xtls-rprx-vision-udp443"));
  std::string other = RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"127.0.0.1", 443};
    auto conn = co_await lets->DialPacket(target);
    co_return conn.ok() ? std::string("dialled") : conn.error().text();
  });
  // Nothing listens on port 1: the dial is tried and fails there.
  EXPECT_EQ(other.find("refuses"), std::string::npos) << other;
}

}  // namespace
}  // namespace ombrix::core
