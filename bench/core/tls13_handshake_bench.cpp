// Handshake time of our TLS 1.3 client (Chrome's hello) beside OpenSSL's, to the same local
// `openssl s_server` with the same certificate checks: rounds of N handshakes each way, taken
// in turn, with the ratio ours/OpenSSL per round (min/median/max) and each side's median
// time per handshake. Arguments: rounds, handshakes per round (a multiple of 10).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "certificates.h"
#include "core/outbound.h"
#include "core/tls13_client.h"
#include "core/tls_stream.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using Clock = std::chrono::steady_clock;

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
  TlsSettings ours_settings;
  ours_settings.fingerprint = "chrome";
  ours_settings.alpn = {"http/1.1"};
  openssl_settings.alpn = {"http/1.1"};
  auto openssl = TlsClient::New(openssl_settings, "localhost");
  auto ours = Tls13Client::New(ours_settings, "localhost");
  if (!openssl.ok() || !ours.ok()) return 1;
  (void)SecondsFor(**ours, port, 20);  // warm-up
  (void)SecondsFor(**openssl, port, 20);
  std::vector<double> ratios, ours_ms, openssl_ms;
  // Within a round the two take turns in batches of 10, so drift in the machine's speed
  // falls on both alike.
  constexpr int kBatch = 10;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    for (int done = 0; done < per_round; done += kBatch) {
      a += SecondsFor(**ours, port, kBatch);
      b += SecondsFor(**openssl, port, kBatch);
    }
    ratios.push_back(a / b);
    ours_ms.push_back(a * 1000 / per_round);
    openssl_ms.push_back(b * 1000 / per_round);
  }
  std::printf("rounds %d x %d handshakes each way\n", rounds, per_round);
  std::printf("ours/openssl handshake time: min %.3f median %.3f max %.3f\n",
              *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("per handshake (median of rounds): ours %.3f ms, openssl %.3f ms\n",
              Median(ours_ms), Median(openssl_ms));
  std::printf("handshakes/s (median): ours %.0f, openssl %.0f\n", 1000 / Median(ours_ms),
              1000 / Median(openssl_ms));
  return 0;
}

}  // namespace
}  // namespace ombrix::core

int main(int argc, char** argv) { return ombrix::core::Main(argc, argv); }
