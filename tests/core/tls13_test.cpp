// Our own TLS 1.3 client against openssl's test server (s_server -www answers a GET with a
// page naming the protocol and the cipher), with certificates the test makes: every cipher
// suite under every group, the retry a server asks for when it wants another group, the
// certificate checks, and what it reports when a server misbehaves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/mlkem.h"
#include "certificates.h"
#include "core/outbound.h"
#include "core/tls13_client.h"
#include "core/tls13_key_share.h"
#include "core/tls13_keys.h"
#include "core/with_timeout.h"
#include "page_fetch.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::FindProgram;

struct Fetched {
  bool failed = false;
  std::string text;  // the page, or the failure
  std::string alpn;
  Tls13Info info;
};

// Connects to 127.0.0.1:port, sends a GET and reads to the end.
Fetched Fetch(uint16_t port, const TlsSettings& settings, const std::string& address,
              std::chrono::milliseconds limit = 5s) {
  Fetched out;
  auto fetch = [&]() -> Task<base::Result<std::string>> {
    OMBRIX_CO_ASSIGN_OR_RETURN(auto client, Tls13Client::New(settings, address));
    SockOpt opt;
    OMBRIX_CO_ASSIGN_OR_RETURN(auto socket,
                               co_await ConnectTcp("127.0.0.1", port, opt, ResolveFamily::kV4));
    OMBRIX_CO_ASSIGN_OR_RETURN(
        StreamPtr s, co_await WithTimeout(client->Connect(std::make_unique<SocketStream>(
                                                              std::move(socket)),
                                                          &out.alpn, &out.info),
                                          limit));
    co_return co_await testing::FetchPage(*s);
  };
  std::tie(out.failed, out.text) = testing::RunFetch(fetch);
  return out;
}

class Tls13Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testing::TempDir(); }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    if (FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(certs().ok) << "could not make the test certificates";
  }

  // s_server -www on a free port with the authority's certificate and `extra` flags.
  uint16_t Start(std::vector<std::string> extra, const std::string& cert = "",
                 const std::string& key = "") {
    uint16_t port = testing::FreePort();
    std::vector<std::string> argv = {FindProgram("openssl"), "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-www",
                                     "-cert", cert.empty() ? certs().cert : cert,
                                     "-key", key.empty() ? certs().key : key,
                                     "-no-CAfile", "-no-CApath", "-no-CAstore"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<testing::Peer>(argv, true);
    EXPECT_TRUE(testing::WaitListening(port)) << "s_server did not start";
    return port;
  }

  static testing::TempDir* dir_;
  // The test authority stands in for the system's store.
  static const testing::TestCertificates& certs() { return testing::TrustedCertificates(); }
  std::unique_ptr<testing::Peer> server_;
};

testing::TempDir* Tls13Server::dir_ = nullptr;

struct SuiteGroup {
  uint16_t suite;
  const char* group;  // s_server's name
  uint16_t group_id;
};

TEST_F(Tls13Server, EverySuiteUnderEveryGroup) {
  const char* suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                          "TLS_CHACHA20_POLY1305_SHA256"};
  const std::pair<const char*, uint16_t> groups[] = {{"X25519", tls13::kX25519},
                                                      {"P-256", tls13::kSecp256r1},
                                                      {"P-384", tls13::kSecp384r1},
                                                      {"X448", tls13::kX448}};
  for (const char* suite : suites) {
    for (auto [group, id] : groups) {
      SCOPED_TRACE(std::string(suite) + " " + group);
      uint16_t port = Start({"-tls1_3", "-ciphersuites", suite, "-groups", group});
      Fetched got = Fetch(port, {}, "localhost");
      ASSERT_FALSE(got.failed) << got.text;
      EXPECT_NE(got.text.find("TLSv1.3"), std::string::npos) << got.text;
      EXPECT_NE(got.text.find(std::string("Cipher is ") + suite), std::string::npos) << got.text;
      EXPECT_STREQ(tls13::SuiteById(got.info.cipher_suite)->name, suite);
      EXPECT_EQ(got.info.group, id);
      // Only X25519 goes in the first hello: any other group costs a retry.
      EXPECT_EQ(got.info.retried, id != tls13::kX25519);
    }
  }
}

// Each browser's hello as a strict server sees it, straight and after a retry.
TEST_F(Tls13Server, EveryShapeCompletesAHandshake) {
  for (const char* shape : {"chrome", "firefox", "safari"}) {
    for (const char* groups : {"X25519:P-256", "P-384"}) {
      SCOPED_TRACE(std::string(shape) + " " + groups);
      uint16_t port = Start({"-tls1_3", "-groups", groups});
      TlsSettings settings;
      settings.fingerprint = shape;
      Fetched got = Fetch(port, settings, "localhost");
      ASSERT_FALSE(got.failed) << got.text;
      EXPECT_NE(got.text.find("TLSv1.3"), std::string::npos) << got.text;
      // A server without the hybrid takes the plain X25519 share beside it, with no retry.
      EXPECT_EQ(got.info.group,
                std::string(groups) == "P-384" ? tls13::kSecp384r1 : tls13::kX25519);
      EXPECT_EQ(got.info.retried, std::string(groups) == "P-384");
    }
  }
}

struct CheckCase {
  const char* name;
  std::vector<std::string> flags;
  bool rsa = false;
  bool stray = false;
  std::string address = "localhost";
  std::string server_name = {};
  bool allow_insecure = false;
  int pin = 0;  // 1: the leaf's digest, -1: a wrong one
  std::vector<std::string> alpn = {};
  std::string want;  // in the page on success, in the failure otherwise
  bool fails = false;
  std::string want_alpn = {};
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class Tls13Checks : public Tls13Server, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Tls13Checks, ChecksTheServer) {
  const CheckCase& c = GetParam();
  std::string cert = c.rsa ? certs().rsa_cert : c.stray ? certs().stray_cert : certs().cert;
  std::string key = c.rsa ? certs().rsa_key : c.stray ? certs().stray_key : certs().key;
  uint16_t port = Start(c.flags, cert, key);
  TlsSettings settings;
  settings.server_name = c.server_name;
  settings.allow_insecure = c.allow_insecure;
  settings.alpn = c.alpn;
  if (c.pin != 0) {
    auto digest = base::DecodeBase64(testing::CertificateSha256Base64(cert));
    ASSERT_TRUE(digest.ok());
    if (c.pin < 0) (*digest)[0] = char((*digest)[0] ^ 1);
    settings.pinned_chain_sha256 = {*digest};
  }
  Fetched got = Fetch(port, settings, c.address);
  EXPECT_EQ(got.failed, c.fails) << got.text;
  EXPECT_NE(got.text.find(c.want), std::string::npos) << got.text;
  EXPECT_EQ(got.alpn, c.want_alpn);
}

const CheckCase kCheckCases[] = {
    {.name = "EcdsaCertificate", .flags = {"-tls1_3"}, .want = "TLSv1.3"},
    {.name = "RsaPssCertificate", .flags = {"-tls1_3"}, .rsa = true, .want = "TLSv1.3"},
    {.name = "Ed25519Not", .flags = {"-tls1_3", "-sigalgs", "rsa_pss_rsae_sha512"}, .rsa = true,
     .want = "TLSv1.3"},
    {.name = "AddressLiteral", .flags = {"-tls1_3"}, .address = "127.0.0.1", .want = "TLSv1.3"},
    {.name = "Alpn",
     .flags = {"-tls1_3", "-alpn", "h2"},
     .alpn = {"h2", "http/1.1"},
     .want = "TLSv1.3",
     .want_alpn = "h2"},
    {.name = "WrongName",
     .flags = {"-tls1_3"},
     .server_name = "example.org",
     .want = "tls handshake: certificate verify failed: hostname mismatch",
     .fails = true},
    {.name = "UntrustedCertificate",
     .flags = {"-tls1_3"},
     .stray = true,
     .want = "tls handshake: certificate verify failed: self-signed certificate",
     .fails = true},
    {.name = "AllowInsecure",
     .flags = {"-tls1_3"},
     .stray = true,
     .server_name = "example.org",
     .allow_insecure = true,
     .want = "TLSv1.3"},
    {.name = "PinnedLeaf", .flags = {"-tls1_3"}, .pin = 1, .want = "TLSv1.3"},
    {.name = "PinMismatch",
     .flags = {"-tls1_3"},
     .pin = -1,
     .want = "tls handshake: the server's certificate chain does not match the pinned digest",
     .fails = true},
    {.name = "PinnedButUntrusted",
     .flags = {"-tls1_3"},
     .stray = true,
     .pin = 1,
     .want = "certificate verify failed",
     .fails = true},
    {.name = "Tls12OnlyServer",
     .flags = {"-tls1_2"},
     .want = "tls handshake: the server speaks only TLS 1.2; this client needs TLS 1.3",
     .fails = true},
    {.name = "NoCommonSuite",
     .flags = {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"},
     .want = "tls handshake: the server sent alert handshake_failure",
     .fails = true},
};

INSTANTIATE_TEST_SUITE_P(Server, Tls13Checks, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A one-connection server on a loopback port that answers with `reply` (or nothing) and
// then waits for the client to go.
class RawServer {
 public:
  explicit RawServer(std::string reply) {
    fd_ = testing::ListenLoopback(4, port_);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      char drain[512];
      while (::recv(c, drain, sizeof drain, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~RawServer() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// s_server without -www: what its standard input gets it sends to the client, "K" on a line of
// its own makes it update its keys and ask the client to do the same, and what the client
// sends it prints.
class InteractiveServer {
 public:
  InteractiveServer(const std::vector<std::string>& argv, const std::string& out) : out_(out) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(file, 1);
      ::dup2(file, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~InteractiveServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testing::Reap(pid_);
    }
  }
  void Type(const std::string& line) { (void)!::write(stdin_, line.data(), line.size()); }
  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool WaitOutput(const std::string& text) const {
    return testing::WaitFor([&] { return Output().find(text) != std::string::npos; });
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST_F(Tls13Server, AnswersTheServersKeyUpdate) {
  uint16_t port = testing::FreePort();
  // stdbuf: s_server's own lines reach the file as they are printed.
  InteractiveServer server({FindProgram("stdbuf"), "-oL", FindProgram("openssl"), "s_server",
                            "-tls1_3", "-accept",
                            "127.0.0.1:" + std::to_string(port), "-cert", certs().cert, "-key",
                            certs().key, "-no-CAfile", "-no-CApath", "-no-CAstore"},
                           (dir_->path() / ("s_server-" + std::to_string(port) + ".out")).string());
  ASSERT_TRUE(testing::WaitListening(port)) << "s_server did not start";
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> Task<std::string> {
        auto client = Tls13Client::New({}, "localhost");
        if (!client.ok()) co_return client.error().text();
        SockOpt opt;
        auto socket = co_await ConnectTcp("127.0.0.1", port, opt, ResolveFamily::kV4);
        if (!socket.ok()) co_return socket.error().text();
        auto s = co_await (*client)->Connect(std::make_unique<SocketStream>(std::move(*socket)));
        if (!s.ok()) co_return s.error().text();
        Stream& tls = **s;
        // The server has our Finished once it prints what came after it.
        if (!(co_await WriteText(tls, "ping\n")).ok() || !server.WaitOutput("ping")) {
          co_return std::string("the server did not see the first line");
        }
        server.Type("K\n");
        if (!server.WaitOutput("SSL_do_handshake -> 1")) {
          co_return std::string("the server did not update its keys");
        }
        // Twice: the second round proves the first updates on both sides took.
        for (const char* round : {"one", "two"}) {
          server.Type(std::string("hello ") + round + "\n");
          std::string got;
          std::vector<char> buf(256);
          while (got.find('\n') == std::string::npos) {
            auto n = co_await WithTimeout(tls.ReadSome(buf), 5s);
            if (!n.ok()) co_return n.error().text();
            if (*n == 0) co_return std::string("the server ended the stream");
            got.append(buf.data(), *n);
          }
          if (got != std::string("hello ") + round + "\n") co_return "read " + got;
          std::string pong = std::string("pong ") + round + "\n";
          if (!(co_await WriteText(tls, pong)).ok() || !server.WaitOutput(pong)) {
            co_return "the server did not read " + pong;
          }
          if (std::string(round) == "one") {
            server.Type("K\n");
            if (!testing::WaitFor([&] {
                  std::string out = server.Output();
                  size_t first = out.find("SSL_do_handshake -> 1");
                  return out.find("SSL_do_handshake -> 1", first + 1) != std::string::npos;
                })) {
              co_return std::string("the server did not update its keys again");
            }
          }
        }
        co_return std::string();
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "") << server.Output();
}

// A caller's own private key (as REALITY chooses it) gives the public key and the shared
// secret of RFC 7748's X25519 example.
TEST(Tls13KeyShare, ChosenPrivateKeysAgree) {
  auto hex = [](std::string_view text) { return *base::DecodeHex(text); };
  auto alice = tls13::KeyShare::FromPrivate(
      tls13::kX25519, hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(alice.ok()) << alice.error();
  EXPECT_EQ(base::Hex(alice->public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = alice->Agree(hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ(base::Hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero secret, which is refused.
  EXPECT_FALSE(alice->Agree(std::string(32, '\0')).ok());
  EXPECT_FALSE(alice->Agree("short").ok());

  for (uint16_t group : {tls13::kSecp256r1, tls13::kSecp384r1}) {
    SCOPED_TRACE(tls13::GroupName(group));
    std::string scalar(group == tls13::kSecp256r1 ? 32 : 48, '\x11');
    auto chosen = tls13::KeyShare::FromPrivate(group, scalar);
    auto again = tls13::KeyShare::FromPrivate(group, scalar);
    auto fresh = tls13::KeyShare::Generate(group);
    ASSERT_TRUE(chosen.ok() && again.ok() && fresh.ok());
    EXPECT_EQ(chosen->public_key(), again->public_key());
    auto one = chosen->Agree(fresh->public_key());
    auto two = fresh->Agree(chosen->public_key());
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_EQ(*one, *two);
    // A point off the curve is refused.
    std::string bad = fresh->public_key();
    bad.back() = char(bad.back() ^ 1);
    EXPECT_FALSE(chosen->Agree(bad).ok());
  }
}

// The server's side of the hybrid, as the key share's layout describes it: encapsulate to the
// client's ML-KEM key and agree on X25519 with the client's X25519 key.
struct HybridAnswer {
  std::string key_exchange;  // ciphertext || X25519 key
  std::string secret;        // ML-KEM secret || X25519 secret
};

HybridAnswer AnswerHybrid(std::string_view client_share) {
  HybridAnswer out;
  auto sent = base::MlKem768Encaps(client_share.substr(0, base::kMlKem768EncapsulationKeySize));
  auto server = tls13::KeyShare::Generate(tls13::kX25519);
  EXPECT_TRUE(sent.ok() && server.ok());
  if (!sent.ok() || !server.ok()) return out;
  auto ecdh = server->Agree(client_share.substr(base::kMlKem768EncapsulationKeySize));
  EXPECT_TRUE(ecdh.ok());
  if (!ecdh.ok()) return out;
  out.key_exchange = sent->ciphertext + server->public_key();
  out.secret = sent->shared_secret + *ecdh;
  return out;
}

TEST(Tls13KeyShare, HybridAgreesWithTheServersSide) {
  auto hybrid = tls13::KeyShare::Generate(tls13::kX25519MlKem768);
  ASSERT_TRUE(hybrid.ok()) << hybrid.error();
  EXPECT_EQ(hybrid->group(), tls13::kX25519MlKem768);
  ASSERT_EQ(hybrid->public_key().size(), 1216u);
  HybridAnswer answer = AnswerHybrid(hybrid->public_key());
  ASSERT_EQ(answer.key_exchange.size(), 1120u);
  auto shared = hybrid->Agree(answer.key_exchange);
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ(shared->size(), 64u);
  EXPECT_EQ(base::Hex(*shared), base::Hex(answer.secret));
  // Two fresh shares have distinct keys in both halves.
  auto other = tls13::KeyShare::Generate(tls13::kX25519MlKem768);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->public_key().substr(0, 1184), hybrid->public_key().substr(0, 1184));
  EXPECT_NE(other->public_key().substr(1184), hybrid->public_key().substr(1184));
  EXPECT_FALSE(tls13::KeyShare::FromPrivate(tls13::kX25519MlKem768, std::string(32, 'k')).ok());
}

TEST(Tls13KeyShare, HybridRefusesMalformedAnswers) {
  auto hybrid = tls13::KeyShare::Generate(tls13::kX25519MlKem768);
  ASSERT_TRUE(hybrid.ok());
  HybridAnswer answer = AnswerHybrid(hybrid->public_key());
  std::string low_order = answer.key_exchange.substr(0, 1088) + std::string(32, '\0');
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"a plain X25519 key", answer.key_exchange.substr(1088)},
      {"one byte short", answer.key_exchange.substr(1)},
      {"one byte long", answer.key_exchange + "x"},
      {"a low-order X25519 point", low_order},
  };
  for (const auto& [name, key_exchange] : refused) {
    EXPECT_FALSE(hybrid->Agree(key_exchange).ok()) << name;
  }
  // A changed ciphertext still decapsulates, to a secret the server does not have; the
  // handshake then fails at the server's Finished.
  std::string changed = answer.key_exchange;
  changed[7] = char(changed[7] ^ 0x40);
  auto shared = hybrid->Agree(changed);
  ASSERT_TRUE(shared.ok());
  EXPECT_NE(*shared, answer.secret);
  EXPECT_EQ(shared->substr(32), answer.secret.substr(32));
}

TEST(Tls13Misbehaving, GarbageFailsTheHandshakeWithTheReason) {
  RawServer server("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  Fetched got = Fetch(server.port(), {}, "localhost");
  EXPECT_TRUE(got.failed);
  EXPECT_TRUE(got.text.starts_with("tls handshake: the server sent something other than a TLS "
                                   "record"))
      << got.text;
}

TEST(Tls13Misbehaving, AStalledServerTimesOut) {
  RawServer server("");
  Fetched got = Fetch(server.port(), {}, "localhost", 300ms);
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.text, "timed out");
}

TEST(Tls13Misbehaving, AMalformedServerHelloIsADecodeError) {
  // A handshake record holding a ServerHello cut short.
  std::string record("\x16\x03\x03\x00\x08\x02\x00\x00\x04\x03\x03\x00\x00", 13);
  RawServer server(record);
  Fetched got = Fetch(server.port(), {}, "localhost");
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.text, "tls handshake: the server sent a malformed ServerHello (decode_error)");
}

TEST(Tls13Misbehaving, UnknownFingerprintIsRefused) {
  TlsSettings settings;
  settings.fingerprint = "netscape";
  auto client = Tls13Client::New(settings, "localhost");
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().text().find("\"netscape\""), std::string::npos) << client.error();
}

}  // namespace
}  // namespace ombrix::core
