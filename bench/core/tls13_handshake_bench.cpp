// Handshake time of our TLS 1.3 client (Chrome's hello, with the X25519MLKEM768 share and
// without it) beside OpenSSL's, to the same local `openssl s_server` with the same
// certificate checks: rounds of N handshakes each way, taken in turn, with the ratios per
// round (min/median/max) and each side's median time per handshake. The server has no
// ML-KEM, so it picks X25519: the hybrid costs its key generation and the larger hello.
// Arguments: rounds, handshakes per round (a multiple of 10).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "certificates.h"
#include "core/outbound.h"
#include "core/tls13_decompress.h"
#include "core/tls13_handshake.h"
#include "core/tls13_shape.h"
#include "core/tls_certificate.h"
#include "core/tls_stream.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using Clock = std::chrono::steady_clock;

// Tls13Client's steps with the hybrid share chosen: Chrome's offer, the system store's checks.
class OurClient {
 public:
  OurClient(bool hybrid, X509_STORE* store, CertificatePolicy policy)
      : hybrid_(hybrid), store_(store), policy_(std::move(policy)) {}

  Task<base::Result<StreamPtr>> Connect(StreamPtr lower) const {
    OMBRIX_CO_ASSIGN_OR_RETURN(
        tls13::HelloOffer offer,
        tls13::MakeOffer(tls13::HelloShape::kChrome, policy_.name, {"http/1.1"}, hybrid_));
    tls13::HandshakeHooks hooks;
    hooks.verify_chain = [this](const std::vector<std::string>& chain) {
      return VerifyChain(store_, chain, policy_);
    };
    hooks.decompress = tls13::DecompressCertificate;
    OMBRIX_CO_ASSIGN_OR_RETURN(
        tls13::Handshaken done,
        co_await tls13::RunHandshake(std::move(lower), std::move(offer), hooks));
    co_return std::move(done.stream);
  }

 private:
  bool hybrid_;
  X509_STORE* store_;
  CertificatePolicy policy_;
};

template <class Client>
Task<base::Error> Handshakes(const Client& client, uint16_t port, int n) {
  SockOpt opt;
  for (int i = 0; i < n; ++i) {
    OMBRIX_CO_ASSIGN_OR_RETURN(auto socket,
                               co_await ConnectTcp("127.0.0.1", port, opt, ResolveFamily::kV4));
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr s,
                               co_await client.Connect(std::make_unique<SocketStream>(std::move(socket))));
    s->Close();
  }
  co_return base::Error();
}

template <class Client>
double SecondsFor(const Client& client, uint16_t port, int n) {
  asio::io_context io;
  auto start = Clock::now();
  auto done = asio::co_spawn(io, Handshakes(client, port, n), asio::use_future);
  io.run();
  base::Error e = done.get();
  if (!e.ok()) {
    std::fprintf(stderr, "handshake failed: %s\n", e.text().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintRatio(const char* name, const std::vector<double>& v) {
  std::printf("%s: min %.3f median %.3f max %.3f\n", name, *std::min_element(v.begin(), v.end()),
              Median(v), *std::max_element(v.begin(), v.end()));
}

int Main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  int per_round = argc > 2 ? std::atoi(argv[2]) : 200;
  testing::TempDir dir;
  auto certs = testing::MakeCertificates(dir.path());
  if (!certs.ok) {
    std::fprintf(stderr, "cannot make certificates (is openssl installed?)\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  uint16_t port = testing::FreePort();
  testing::Peer server({testing::FindProgram("openssl"), "s_server", "-quiet", "-tls1_3",
                        "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certs.cert,
                        "-key", certs.key, "-no-CAfile", "-no-CApath", "-no-CAstore",
                        "-num_tickets", "0"},
                       true);
  if (!testing::WaitListening(port)) {
    std::fprintf(stderr, "s_server did not start\n");
    return 1;
  }
  TlsSettings openssl_settings;
  openssl_settings.alpn = {"http/1.1"};
  auto openssl = TlsClient::New(openssl_settings, "localhost");
  auto store = SystemStore();
  if (!openssl.ok() || !store.ok()) return 1;
  CertificatePolicy policy = CertificatePolicy::From(openssl_settings, "localhost");
  OurClient hybrid(true, store->get(), policy), plain(false, store->get(), policy);
  (void)SecondsFor(hybrid, port, 20);  // warm-up
  (void)SecondsFor(plain, port, 20);
  (void)SecondsFor(**openssl, port, 20);
  std::vector<double> hybrid_openssl, plain_openssl, hybrid_plain, hybrid_ms, plain_ms, openssl_ms;
  // Within a round the three take turns in batches of 10, so drift in the machine's speed
  // falls on all alike.
  constexpr int kBatch = 10;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0, c = 0;
    for (int done = 0; done < per_round; done += kBatch) {
      a += SecondsFor(hybrid, port, kBatch);
      b += SecondsFor(plain, port, kBatch);
      c += SecondsFor(**openssl, port, kBatch);
    }
    hybrid_openssl.push_back(a / c);
    plain_openssl.push_back(b / c);
    hybrid_plain.push_back(a / b);
    hybrid_ms.push_back(a * 1000 / per_round);
    plain_ms.push_back(b * 1000 / per_round);
    openssl_ms.push_back(c * 1000 / per_round);
  }
  std::printf("rounds %d x %d handshakes each way\n", rounds, per_round);
  PrintRatio("ours with hybrid / openssl handshake time", hybrid_openssl);
  PrintRatio("ours without hybrid / openssl handshake time", plain_openssl);
  PrintRatio("ours with / without hybrid handshake time", hybrid_plain);
  std::printf(
      "per handshake (median of rounds): with hybrid %.3f ms, without %.3f ms, "
      "openssl %.3f ms\n",
      Median(hybrid_ms), Median(plain_ms), Median(openssl_ms));
  std::printf("handshakes/s (median): with hybrid %.0f, without %.0f, openssl %.0f\n",
              1000 / Median(hybrid_ms), 1000 / Median(plain_ms), 1000 / Median(openssl_ms));
  return 0;
}

}  // namespace
}  // namespace ombrix::core

int main(int argc, char** argv) { return ombrix::core::Main(argc, argv); }
