// The REALITY client: the proof it seals into its ClientHello opens with the server's side of
// the computation and breaks with any byte changed, and the temporary certificate check
// takes only what a server that derived the same key can make.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_full.h"
#include "certificates.h"
#include "core/config.h"
#include "core/outbound.h"
#include "core/reality_auth.h"
#include "core/reality_client.h"
#include "core/tls13_hello.h"
#include "core/tls13_key_share.h"
#include "nginx_peer.h"
#include "packet_echo.h"
#include "peers.h"
#include "reality_server.h"

namespace ombrix::core {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr NewKey(int type) {
  EVP_PKEY* key = nullptr;
  if (type == EVP_PKEY_EC) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return PkeyPtr(key);
}

std::string HmacOfKey(EVP_PKEY* key, const std::string& auth_key) {
  unsigned char raw[32];
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1) {
    // Not a raw key: the HMAC of its DER form, so that the signature field still has the
    // length of one.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    std::string out(64, '\0');
    unsigned int out_size = 0;
    HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), der, size_t(n),
         reinterpret_cast<unsigned char*>(out.data()), &out_size);
    OPENSSL_free(der);
    return out;
  }
  std::string out(64, '\0');
  unsigned int out_size = 0;
  HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), raw, size,
       reinterpret_cast<unsigned char*>(out.data()), &out_size);
  return out;
}

// A certificate for `key`, signed by it, its signature field then replaced by `signature`
// unless that is empty.
std::string Certificate(EVP_PKEY* key, const std::string& signature) {
  std::unique_ptr<X509, X509Free> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("temporary"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  bool ed = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  if (X509_sign(x.get(), key, ed ? nullptr : EVP_sha256()) <= 0) return "";
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  if (!signature.empty()) {
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig),
                        reinterpret_cast<unsigned char*>(const_cast<char*>(signature.data())),
                        int(signature.size()));
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

TEST(RealityCertificate, OnlyTheHmacOfTheRightKeyPasses) {
  const std::string auth_key = base::RandomBytes(32);
  PkeyPtr ed = NewKey(EVP_PKEY_ED25519);
  PkeyPtr ec = NewKey(EVP_PKEY_EC);
  ASSERT_TRUE(ed && ec);
  const std::string right = HmacOfKey(ed.get(), auth_key);
  struct Case {
    const char* name;
    std::string der;
    bool ours;
  };
  const Case cases[] = {
      {"the HMAC under the auth key", Certificate(ed.get(), right), true},
      {"the HMAC under another key",
       Certificate(ed.get(), HmacOfKey(ed.get(), base::RandomBytes(32))), false},
      {"an ordinary Ed25519 signature", Certificate(ed.get(), ""), false},
      {"a P-256 leaf", Certificate(ec.get(), HmacOfKey(ec.get(), auth_key)), false},
      {"one byte short", Certificate(ed.get(), right.substr(0, 63)), false},
      {"one byte long", Certificate(ed.get(), right + "x"), false},
      {"not a certificate", "\x30\x03\x02\x01\x01", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reality::IsTemporaryCertificate(c.der, auth_key), c.ours) << c.name;
  }
}

using namespace std::chrono_literals;
using testing::FindProgram;
using testing::TempDir;
using testing::WaitFor;

uint32_t Now() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// The first ClientHello `client` sends, as a server reads it: the handshake message.
std::string CapturedHello(const RealityClient& client) {
  uint16_t port = 0;
  int listener = testing::ListenLoopback(1, port);
  std::string record;
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    for (;;) {
      if (record.size() >= 5) {
        size_t want = 5 + (size_t(uint8_t(record[3])) << 8 | uint8_t(record[4]));
        if (record.size() >= want) break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      record.append(buf, size_t(n));
    }
    ::close(c);
  });
  testing::RunOnLoop<bool>([&]() -> Task<bool> {
    SockOpt opt;
    auto socket = co_await ConnectTcp("127.0.0.1", port, opt, ResolveFamily::kV4);
    if (!socket.ok()) co_return false;
    auto done = co_await client.Connect(std::make_unique<SocketStream>(std::move(*socket)));
    co_return done.ok();
  });
  server.join();
  ::close(listener);
  return record.size() > 5 ? record.substr(5) : std::string();
}

RealitySettings Settings(const std::string& public_key, const std::string& short_id) {
  RealitySettings s;
  s.server_name = "www.example.com";
  s.public_key = public_key;
  s.short_id = short_id;
  return s;
}

// The proof opens with the server's computation and says what was sealed; any byte of the
// hello changed, the seal no longer opens.
TEST(RealityHello, TheSealedProofOpensOnlyWhenNoByteChanged) {
  auto [server_private, server_public] = testing::RealityKeyPair();
  for (const char* fingerprint : {"chrome", "firefox", "safari"}) {
    RealitySettings settings = Settings(server_public, std::string("\x01\x23\xab", 3));
    settings.fingerprint = fingerprint;
    auto client = RealityClient::New(settings, "192.0.2.1", 443);
    ASSERT_TRUE(client.ok()) << client.error().text();
    std::string hello = CapturedHello(**client);
    ASSERT_GT(hello.size(), 100u) << fingerprint;
    auto proof = testing::OpenRealitySessionId(server_private, hello);
    ASSERT_TRUE(proof.ok()) << fingerprint << ": " << proof.error().text();
    EXPECT_EQ(proof->short_id, std::string("\x01\x23\xab\0\0\0\0\0", 8));
    EXPECT_EQ(proof->server_name, "www.example.com");
    EXPECT_LE(std::abs(int64_t(proof->unix_time) - int64_t(Now())), 5);
    EXPECT_EQ(proof->version[0], 25);
    for (size_t i = 0; i < hello.size(); ++i) {
      std::string changed = hello;
      changed[i] = char(changed[i] ^ 0x01);
      EXPECT_FALSE(testing::OpenRealitySessionId(server_private, changed).ok())
          << fingerprint << ": byte " << i << " changed and the proof still opens";
    }
    // Another server's key does not open it either.
    auto [other_private, other_public] = testing::RealityKeyPair();
    EXPECT_FALSE(testing::OpenRealitySessionId(other_private, hello).ok());
  }
}

// Each hello carries a fresh key share and random: two proofs never repeat.
TEST(RealityHello, EachHelloIsFresh) {
  auto [server_private, server_public] = testing::RealityKeyPair();
  auto client = RealityClient::New(Settings(server_public, ""), "192.0.2.1", 443,
                                   [] { return uint32_t(1700000000); });
  ASSERT_TRUE(client.ok());
  std::string one = CapturedHello(**client), two = CapturedHello(**client);
  auto a = testing::OpenRealitySessionId(server_private, one);
  auto b = testing::OpenRealitySessionId(server_private, two);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->unix_time, 1700000000u);
  EXPECT_EQ(a->short_id, std::string(8, '\0'));
  EXPECT_NE(a->auth_key, b->auth_key);
  EXPECT_NE(one.substr(tls13::kClientHelloSessionIdOffset, 32),
            two.substr(tls13::kClientHelloSessionIdOffset, 32));
}

const std::string kUserId = "6d1b4a9e-63d2-4c2e-9f5a-2b8d7c1e0f34";
constexpr char kSpiderX[] = "/spider/start?from=1";

// A VLESS outbound over REALITY to 127.0.0.1:port, with `public_key` raw.
std::string RealityOutbound(uint16_t port, const std::string& public_key,
                            const std::string& fingerprint, const std::string& flow = "",
                            const std::string& short_id = "0123abcd",
                            const std::string& server_name = "localhost") {
  return R"({"tag":"p0","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"users":[{"id":")" + kUserId + R"(","encryption":"none",
         "flow":")" +
         flow + R"("}]}]},"streamSettings":{"network":"raw","security":"reality",
         "realitySettings":{"serverName":")" +
         server_name + R"(","fingerprint":")" + fingerprint + R"(","publicKey":")" +
         base::Base64URL(public_key) + R"(","shortId":")" + short_id + R"(","spiderX":")" +
         kSpiderX + R"("}}})";
}

std::unique_ptr<Outbound> MakeOne(const std::string& json) {
  auto j = base::ParseJson(json);
  OutboundConfig c;
  EXPECT_TRUE(j.ok());
  base::Error e = LoadOutbound(*j, c);
  EXPECT_TRUE(e.ok()) << e.text();
  return MakeOutbound(c, {});
}

std::string DialFailure(Outbound& out) {
  return testing::RunOnLoop<std::string>([&]() -> Task<std::string> {
    Target target{"127.0.0.1", 9};
    auto up = co_await out.Dial(target);
    co_return up.ok() ? std::string("dialled") : up.error().text();
  });
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string X25519PublicKey() {
  auto share = tls13::KeyShare::Generate(tls13::kX25519);
  return share.ok() ? share->public_key() : std::string();
}

// A plain web site where a REALITY server should be: it gets one browser's GET of the spider
// path and nothing else (no proxy request ever reaches it), and the dial fails saying why.
TEST(RealitySpider, AnOrdinarySiteSeesOnlyABrowsersVisit) {
  if (FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(testing::TrustedCertificates().ok);
  struct Case {
    const char* fingerprint;
    bool http2;
    const char* protocol;
    const char* agent;
  };
  const Case cases[] = {
      {"chrome", true, "HTTP/2.0", "Chrome/"},
      {"firefox", true, "HTTP/2.0", "Firefox/"},
      {"safari", false, "HTTP/1.1", "Safari/"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    uint16_t port = testing::FreePort();
    std::string log = (dir.path() / "access.log").string();
    auto nginx = testing::StartNginx(
        dir, port,
        {"    location /spider/ { return 200 \"<html><a href=/a>a</a></html>\"; }", true, c.http2,
         log});
    ASSERT_TRUE(testing::WaitListening(port)) << "nginx did not start";
    auto out = MakeOne(RealityOutbound(port, X25519PublicKey(), c.fingerprint));
    std::string server = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(DialFailure(*out),
              "vless " + server + ": REALITY: " + server +
                  " answered as an ordinary web site (its certificate is not the server's "
                  "temporary one): wrong publicKey, shortId or serverName, or the server is not "
                  "a REALITY server")
        << c.fingerprint;
    ASSERT_TRUE(WaitFor([&] { return !Lines(log).empty(); })) << c.fingerprint;
    auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 1u) << c.fingerprint << ": " << lines.back();
    EXPECT_TRUE(lines[0].starts_with(std::string("GET ") + kSpiderX + " " + c.protocol + "|"))
        << lines[0];
    EXPECT_NE(lines[0].find(c.agent), std::string::npos) << lines[0];
  }
}

// A REALITY server that does not take the proof passes the connection to its target, an
// nginx: whatever the client got wrong, the target sees one browser's GET of the spider path
// and nothing else, and the dial fails saying why.
TEST(RealityRefused, EachWrongProofEndsInTheSpiderAtTheTarget) {
  if (FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(testing::TrustedCertificates().ok);
  auto [server_private, server_public] = testing::RealityKeyPair();
  struct Case {
    const char* name;
    bool wrong_key = false;
    std::string short_id = "0123abcd";
    std::string server_name = "localhost";
    int64_t clock_shift = 0;  // seconds
  };
  const Case cases[] = {
      {"wrong publicKey", true},
      {"unknown shortId", false, "0123abce"},
      {"wrong serverName", false, "0123abcd", "www.example.org"},
      {"stale time", false, "0123abcd", "localhost", -600},
  };
  for (const auto& c : cases) {
    TempDir dir;
    uint16_t target = testing::FreePort();
    std::string log = (dir.path() / "access.log").string();
    auto nginx = testing::StartNginx(
        dir, target, {"    location /spider/ { return 200 \"<html></html>\"; }", true, true, log});
    ASSERT_TRUE(testing::WaitListening(target)) << "nginx did not start";
    testing::RealityServerOptions options;
    options.private_key = server_private;
    options.server_names = {"localhost"};
    options.short_ids = {std::string("\x01\x23\xab\xcd", 4)};
    options.max_time_diff_ms = 60000;
    options.target_port = target;
    options.uuid = *ParseUserId(kUserId);
    testing::RealityServer server(options);
    ASSERT_TRUE(server.ok());
    std::string key = c.wrong_key ? X25519PublicKey() : server_public;
    std::string failure;
    if (c.clock_shift == 0) {
      auto out = MakeOne(RealityOutbound(server.port(), key, "chrome", "xtls-rprx-vision",
                                         c.short_id, c.server_name));
      failure = DialFailure(*out);
    } else {
      RealitySettings settings = Settings(key, std::string("\x01\x23\xab\xcd", 4));
      settings.server_name = c.server_name;
      settings.spider_x = kSpiderX;
      auto client = RealityClient::New(settings, "127.0.0.1", server.port(),
                                       [&] { return uint32_t(int64_t(Now()) + c.clock_shift); });
      ASSERT_TRUE(client.ok());
      failure = testing::RunOnLoop<std::string>([&]() -> Task<std::string> {
        SockOpt opt;
        auto socket = co_await ConnectTcp("127.0.0.1", server.port(), opt, ResolveFamily::kV4);
        if (!socket.ok()) co_return socket.error().text();
        auto done = co_await (*client)->Connect(std::make_unique<SocketStream>(std::move(*socket)));
        co_return done.ok() ? std::string("connected") : done.error().text();
      });
    }
    std::string server_text = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_TRUE(
        failure.ends_with("REALITY: " + server_text +
                          " answered as an ordinary web site (its certificate is not the "
                          "server's temporary one): wrong publicKey, shortId or serverName, "
                          "or the server is not a REALITY server"))
        << c.name << ": " << failure;
    EXPECT_EQ(server.seen().authenticated.load(), 0) << c.name;
    EXPECT_EQ(server.seen().forwarded.load(), 1) << c.name;
    EXPECT_EQ(server.seen().vision.requests.load(), 0) << c.name;
    ASSERT_TRUE(WaitFor([&] { return !Lines(log).empty(); })) << c.name;
    auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << lines.back();
    EXPECT_TRUE(lines[0].starts_with(std::string("GET ") + kSpiderX + " HTTP/2.0|Mozilla/5.0"))
        << c.name << ": " << lines[0];
  }
}

}  // namespace
}  // namespace ombrix::core