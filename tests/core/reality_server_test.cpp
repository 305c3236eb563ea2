// The REALITY test server's own side: hellos sealed here, independently of the server, are
// opened and admitted (the TLS handshake with the temporary certificate and VLESS behind it
// run end to end), and every hello that fails a check, garbage and a cut hello go to the
// target byte for byte.
#include "reality_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "core/outbound.h"
#include "core/tls13_handshake.h"
#include "core/tls13_key_share.h"
#include "core/tls13_shape.h"
#include "core/with_timeout.h"
#include "page_fetch.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::RealityServer;
using testing::RealityServerOptions;

const std::string kName = "www.example.com";
const std::string kShortId = "\x0a\x1b\x2c";
const std::string kUuid("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00", 16);

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Hkdf(std::string_view secret, std::string_view salt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::string out(32, '\0');
  size_t n = out.size();
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, U(salt), int(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, U(secret), int(secret.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, U("REALITY"), 7);
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// AES-256-GCM: ciphertext || tag.
std::string Seal(std::string_view key, std::string_view nonce, std::string_view aad,
                 std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U(key), U(nonce));
  EVP_EncryptUpdate(ctx, nullptr, &n, U(aad), int(aad.size()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, U(plain),
                    int(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// How one hello departs from a good one.
struct Tweak {
  std::string server_name = kName;
  std::string short_id = kShortId;
  int64_t clock_offset_s = 0;
  bool other_key = false;  // sealed for a key that is not the server's
  int flip = -1;           // offset of a byte changed after sealing
};

class RealityServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testing::RealityKeyPair();
    ASSERT_EQ(keys_.first.size(), 32u);
    RealityServerOptions o;
    o.private_key = keys_.first;
    o.server_names = {kName, "cdn.example.com"};
    o.short_ids = {"", kShortId};
    o.max_time_diff_ms = 60000;
    o.target_port = echo_.port();
    o.uuid = kUuid;
    server_ = std::make_unique<RealityServer>(o);
    ASSERT_TRUE(server_->ok());
  }

  // Seals the proof into `hello` (session id zero) for `server_public`; the auth key out.
  static std::string SealInto(std::string& hello, const tls13::KeyShare& share,
                              const std::string& server_public, const Tweak& t) {
    auto secret = share.Agree(server_public);
    EXPECT_TRUE(secret.ok());
    std::string_view random = std::string_view(hello).substr(6, 32);
    std::string auth_key = Hkdf(*secret, random.substr(0, 20));
    uint32_t now = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            t.clock_offset_s);
    std::string plain = {25, 10, 15, 0, char(now >> 24), char(now >> 16), char(now >> 8),
                         char(now)};
    plain += t.short_id;
    plain.resize(16, '\0');
    EXPECT_EQ(hello.substr(tls13::kClientHelloSessionIdOffset, 32), std::string(32, '\0'));
    std::string sealed = Seal(auth_key, random.substr(20, 12), hello, plain);
    hello.replace(tls13::kClientHelloSessionIdOffset, 32, sealed);
    if (t.flip >= 0) hello[size_t(t.flip)] ^= 0x01;
    return auth_key;
  }

  static tls13::HelloOffer Offer(const std::string& server_name) {
    auto offer = tls13::MakeOffer(tls13::HelloShape::kChrome, server_name, {});
    EXPECT_TRUE(offer.ok());
    offer->spec.session_id = std::string(32, '\0');
    return std::move(*offer);
  }

  static const tls13::KeyShare& X25519Share(const tls13::HelloOffer& offer) {
    for (const auto& s : offer.shares) {
      if (s.group() == tls13::kX25519) return s;
    }
    ADD_FAILURE() << "no X25519 share in the offer";
    return offer.shares.front();
  }

  // The handshake message of a hello sealed as `t` says.
  std::string SealedHello(const Tweak& t, std::string* auth_key = nullptr) {
    auto offer = Offer(t.server_name);
    std::string hello = tls13::EncodeClientHello(offer.spec);
    std::string server_public = t.other_key ? testing::RealityKeyPair().second : keys_.second;
    std::string key = SealInto(hello, X25519Share(offer), server_public, t);
    if (auth_key != nullptr) *auth_key = key;
    return hello;
  }

  static std::string Record(const std::string& message) {
    std::string r = {0x16, 0x03, 0x01, char(message.size() >> 8), char(message.size() & 0xff)};
    return r + message;
  }

  testing::TcpEcho echo_;
  std::pair<std::string, std::string> keys_;
  std::unique_ptr<RealityServer> server_;
};

TEST_F(RealityServerTest, OpensAProofSealedFromTheDescription) {
  std::string auth_key;
  std::string hello = SealedHello(Tweak{}, &auth_key);
  for (const std::string& input : {hello, Record(hello)}) {
    auto proof = testing::OpenRealitySessionId(keys_.first, input);
    ASSERT_TRUE(proof.ok()) << proof.error().text();
    EXPECT_EQ(proof->auth_key, auth_key);
    EXPECT_EQ(proof->version[0], 25);
    EXPECT_EQ(proof->version[1], 10);
    EXPECT_EQ(proof->version[2], 15);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    EXPECT_LE(std::abs(now - int64_t(proof->unix_time)), 2);
    EXPECT_EQ(proof->short_id, std::string("\x0a\x1b\x2c\0\0\0\0\0", 8));
    EXPECT_EQ(proof->server_name, kName);
  }
  auto wrong = testing::OpenRealitySessionId(testing::RealityKeyPair().first, hello);
  EXPECT_FALSE(wrong.ok());
  auto cut = testing::OpenRealitySessionId(keys_.first, hello.substr(0, hello.size() - 1));
  EXPECT_FALSE(cut.ok());
}

// Sends `bytes` raw (then ends its side) and returns all the server sends back.
std::string RawExchange(uint16_t port, const std::string& bytes) {
  int fd = testing::ConnectLoopback(port);
  if (fd < 0) return "no connection";
  std::string got = testing::EchoThrough(fd, bytes, true);
  ::close(fd);
  return got;
}

TEST_F(RealityServerTest, ForwardsWhatFailsAnyCheckByteForByte) {
  size_t after_session_id = tls13::kClientHelloSessionIdOffset + 32;
  struct Case {
    const char* name;
    Tweak tweak;
    const char* reason;  // a piece of the server's reason
  };
  const Case cases[] = {
      {"a byte of the hello changed", {.flip = int(after_session_id + 10)}, "does not open"},
      {"a byte of the session id changed",
       {.flip = int(tls13::kClientHelloSessionIdOffset + 3)},
       "does not open"},
      {"sealed for another key", {.other_key = true}, "does not open"},
      {"an unknown short id", {.short_id = "\x0a\x1b\x2d"}, "short id"},
      {"a clock two minutes behind", {.clock_offset_s = -120}, "time"},
      {"a clock two minutes ahead", {.clock_offset_s = 120}, "time"},
      {"a server name not served", {.server_name = "other.example.com"}, "server name"},
  };
  int forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent = Record(SealedHello(c.tweak)) + "after the hello";
    EXPECT_EQ(RawExchange(server_->port(), sent), sent);
    EXPECT_EQ(server_->seen().forwarded, ++forwarded);
    EXPECT_NE(server_->seen().LastReason().find(c.reason), std::string::npos)
        << server_->seen().LastReason();
  }
  EXPECT_EQ(server_->seen().authenticated, 0);
}

TEST_F(RealityServerTest, ForwardsGarbageAndCutHellos) {
  std::string hello = Record(SealedHello(Tweak{}));
  std::string long_record = {0x16, 0x03, 0x01, 0x7f, 0x00};
  std::string header_only = {0x16, 0x03, 0x01, 0x02, 0x00};
  const std::pair<const char*, std::string> cases[] = {
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n"},
      {"three bytes", "\x16\x03\x01"},
      {"half a hello", hello.substr(0, hello.size() / 2)},
      {"a hello without its last byte", hello.substr(0, hello.size() - 1)},
      {"a record longer than TLS allows", long_record + std::string(100, 'x')},
      {"a record header alone", header_only},
      {"a record that is not a ClientHello", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9)},
  };
  int forwarded = 0;
  for (const auto& [name, sent] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RawExchange(server_->port(), sent), sent);
    EXPECT_EQ(server_->seen().forwarded, ++forwarded);
  }
  EXPECT_EQ(server_->seen().authenticated, 0);
}

// Checks the leaf as the client does: Ed25519, its signature value the HMAC of its key.
base::Error CheckTemporaryCertificate(const std::vector<std::string>& chain,
                                      const std::string& auth_key) {
  if (chain.empty()) return base::Error::New("no certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(chain[0].data());
  X509* x = d2i_X509(nullptr, &p, long(chain[0].size()));
  if (x == nullptr) return base::Error::New("bad certificate");
  EVP_PKEY* key = X509_get0_pubkey(x);
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, x);
  unsigned char raw[32], mac[64];
  size_t raw_length = sizeof raw;
  unsigned int mac_length = 0;
  bool ours = key != nullptr && EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
              EVP_PKEY_get_raw_public_key(key, raw, &raw_length) == 1 &&
              HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), raw, raw_length, mac,
                   &mac_length) != nullptr &&
              signature != nullptr && ASN1_STRING_length(signature) == 64 &&
              std::memcmp(ASN1_STRING_get0_data(signature), mac, 64) == 0;
  X509_free(x);
  return ours ? base::Error() : base::Error::New("not the temporary certificate");
}

TEST_F(RealityServerTest, AdmitsASealedHelloAndServesVlessBehindIt) {
  const std::string payload = testing::Pattern(100000, 7);
  auto run = [&]() -> Task<base::Result<std::string>> {
    auto offer = Offer(kName);
    std::string server_public = keys_.second;
    tls13::KeyShare share = X25519Share(offer);
    std::string auth_key;
    tls13::HandshakeHooks hooks;
    hooks.edit_hello = [&](std::string& hello) {
      auth_key = SealInto(hello, share, server_public, Tweak{});
      return base::Error();
    };
    hooks.verify_chain = [&](const std::vector<std::string>& chain) {
      return CheckTemporaryCertificate(chain, auth_key);
    };
    SockOpt opt;
    OMBRIX_CO_ASSIGN_OR_RETURN(auto socket, co_await ConnectTcp("127.0.0.1", server_->port(), opt,
                                                                ResolveFamily::kV4));
    OMBRIX_CO_ASSIGN_OR_RETURN(
        auto done,
        co_await WithTimeout(tls13::RunHandshake(std::make_unique<SocketStream>(std::move(socket)),
                                                 std::move(offer), hooks),
                             5s));
    uint16_t port = echo_.port();
    std::string request = std::string(1, '\0') + kUuid + std::string(1, '\0') +
                          std::string{1, char(port >> 8), char(port & 0xff), 1, 127, 0, 0, 1};
    OMBRIX_CO_RETURN_IF_ERROR(co_await WriteText(*done.stream, request + payload));
    std::string answer;
    std::vector<char> buf(1 << 16);
    while (answer.size() < 2 + payload.size()) {
      OMBRIX_CO_ASSIGN_OR_RETURN(size_t n, co_await WithTimeout(done.stream->ReadSome(buf), 5s));
      if (n == 0) break;
      answer.append(buf.data(), n);
    }
    co_return answer;
  };
  auto [failed, answer] = testing::RunFetch(run);
  ASSERT_FALSE(failed) << answer << "; the server: " << server_->seen().LastReason();
  EXPECT_EQ(answer.substr(0, 2), std::string("\0\0", 2));
  EXPECT_TRUE(answer.substr(2) == payload);
  EXPECT_EQ(server_->seen().authenticated, 1);
  EXPECT_EQ(server_->seen().handshakes, 1);
  EXPECT_EQ(server_->seen().vision.requests, 1);
  EXPECT_EQ(server_->seen().forwarded, 0);
}

}  // namespace
}  // namespace ombrix::core
