// The TLS layer against openssl's own test server (s_server -www answers a GET with a page
// that names the protocol version), with certificates the test makes: the checks a client
// must make, and what it reports when one fails.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "certificates.h"
#include "core/outbound.h"
#include "core/tls_stream.h"
#include "core/with_timeout.h"
#include "page_fetch.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::FindProgram;

enum class Pin { kNone, kRight, kWrong };

struct TlsCase {
  const char* name;
  const char* version;  // s_server's flag
  bool stray = false;   // the server shows the certificate nothing trusts
  bool send_chain = false;
  std::string address = "localhost";
  std::string server_name = {};
  bool allow_insecure = false;
  Pin pin = Pin::kNone;
  std::vector<std::string> alpn = {};
  std::string want;  // in the page on success, in the failure otherwise
  bool fails = false;
};

// Connects to 127.0.0.1:port under the case's settings, sends a GET and reads to the end:
// the page, or the failure's text.
std::string Fetch(uint16_t port, const TlsSettings& settings, const std::string& address,
                  bool& failed) {
  auto fetch = [&]() -> Task<base::Result<std::string>> {
    auto client = TlsClient::New(settings, address);
    if (!client.ok()) co_return client.error();
    SockOpt opt;
    OMBRIX_CO_ASSIGN_OR_RETURN(auto socket,
                               co_await ConnectTcp("127.0.0.1", port, opt, ResolveFamily::kV4));
    OMBRIX_CO_ASSIGN_OR_RETURN(
        StreamPtr s,
        co_await WithTimeout((*client)->Connect(std::make_unique<SocketStream>(std::move(socket))),
                             5s));
    co_return co_await testing::FetchPage(*s);
  };
  auto [f, text] = testing::RunFetch(fetch);
  failed = f;
  return text;
}

class TlsLayer : public ::testing::TestWithParam<TlsCase> {
 protected:
  void SetUp() override {
    if (FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(certs().ok) << "could not make the test certificates";
  }

  // The test authority stands in for the system's store.
  static const testing::TestCertificates& certs() { return testing::TrustedCertificates(); }
};

TEST_P(TlsLayer, ChecksTheServer) {
  const TlsCase& c = GetParam();
  uint16_t port = testing::FreePort();
  std::vector<std::string> argv = {FindProgram("openssl"), "s_server", "-accept",
                                   "127.0.0.1:" + std::to_string(port), "-www", c.version,
                                   "-cert", c.stray ? certs().stray_cert : certs().cert,
                                   "-key", c.stray ? certs().stray_key : certs().key,
                                   // Without a store of its own the server sends the leaf
                                   // alone, unless the case gives it the chain.
                                   "-no-CAfile", "-no-CApath", "-no-CAstore"};
  if (c.send_chain) argv.insert(argv.end(), {"-cert_chain", certs().ca});
  if (!c.alpn.empty()) argv.insert(argv.end(), {"-alpn", c.alpn.back()});
  testing::Peer server(argv, true);
  ASSERT_TRUE(testing::WaitListening(port)) << "s_server did not start";

  TlsSettings settings;
  settings.server_name = c.server_name;
  settings.allow_insecure = c.allow_insecure;
  settings.alpn = c.alpn;
  if (c.pin != Pin::kNone) {
    std::string leaf = testing::CertificateSha256Base64(c.stray ? certs().stray_cert : certs().cert);
    auto raw = base::DecodeBase64(leaf);
    ASSERT_TRUE(raw.ok());
    std::string digest = *raw;
    if (c.send_chain) {
      auto ca = base::DecodeBase64(testing::CertificateSha256Base64(certs().ca));
      ASSERT_TRUE(ca.ok());
      std::string joined = digest + *ca;
      unsigned char next[32];
      SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), next);
      digest.assign(reinterpret_cast<char*>(next), 32);
    }
    if (c.pin == Pin::kWrong) digest[0] = char(digest[0] ^ 1);
    settings.pinned_chain_sha256 = {digest};
  }
  bool failed = false;
  std::string got = Fetch(port, settings, c.address, failed);
  EXPECT_EQ(failed, c.fails) << got;
  EXPECT_NE(got.find(c.want), std::string::npos) << got;
}

const TlsCase kTlsCases[] = {
    {.name = "Tls13", .version = "-tls1_3", .want = "TLSv1.3"},
    {.name = "Tls12", .version = "-tls1_2", .want = "TLSv1.2"},
    {.name = "AddressLiteral", .version = "-tls1_3", .address = "127.0.0.1", .want = "TLSv1.3"},
    {.name = "ServerNameOverAddress",
     .version = "-tls1_3",
     .address = "127.0.0.1",
     .server_name = "localhost",
     .want = "TLSv1.3"},
    {.name = "Alpn", .version = "-tls1_2", .alpn = {"h2", "http/1.1"}, .want = "TLSv1.2"},
    {.name = "WrongName",
     .version = "-tls1_3",
     .server_name = "example.org",
     .want = "tls handshake: certificate verify failed: hostname mismatch",
     .fails = true},
    {.name = "UntrustedCertificate",
     .version = "-tls1_3",
     .stray = true,
     .want = "tls handshake: certificate verify failed: self-signed certificate",
     .fails = true},
    {.name = "UntrustedCertificateTls12",
     .version = "-tls1_2",
     .stray = true,
     .want = "tls handshake: certificate verify failed: self-signed certificate",
     .fails = true},
    {.name = "AllowInsecure",
     .version = "-tls1_3",
     .stray = true,
     .server_name = "example.org",
     .allow_insecure = true,
     .want = "TLSv1.3"},
    {.name = "PinnedLeaf", .version = "-tls1_3", .pin = Pin::kRight, .want = "TLSv1.3"},
    {.name = "PinnedChain",
     .version = "-tls1_2",
     .send_chain = true,
     .pin = Pin::kRight,
     .want = "TLSv1.2"},
    {.name = "PinMismatch",
     .version = "-tls1_3",
     .pin = Pin::kWrong,
     .want = "tls handshake: the server's certificate chain does not match the pinned digest",
     .fails = true},
    // A pin never stands in for the usual checks.
    {.name = "PinnedButUntrusted",
     .version = "-tls1_3",
     .stray = true,
     .pin = Pin::kRight,
     .want = "certificate verify failed",
     .fails = true},
};

INSTANTIATE_TEST_SUITE_P(Server, TlsLayer, ::testing::ValuesIn(kTlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that does not speak TLS ends the handshake with a reason, never a hang.
TEST(TlsGarbage, PlainTextServerFailsTheHandshake) {
  uint16_t port = 0;
  int fd = testing::ListenLoopback(4, port);
  ASSERT_GE(fd, 0);
  std::thread server([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    char drain[512];
    while (::recv(c, drain, sizeof drain, 0) > 0) {
    }
    ::close(c);
  });
  TlsSettings settings;
  bool failed = false;
  std::string got = Fetch(port, settings, "localhost", failed);
  server.join();
  ::close(fd);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(got.starts_with("tls handshake: ")) << got;
}

}  // namespace
}  // namespace ombrix::core
