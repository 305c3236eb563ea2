// TLS as a stream layer through our own TLS 1.3 client, for ClientHellos shaped like a
// browser's: the same settings and certificate checks as TlsClient.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "core/proxy_config.h"
#include "core/stream.h"
#include "core/tls13_shape.h"
#include "core/tls_certificate.h"

namespace ombrix::core {

// What a handshake settled, for diagnostics and tests.
struct Tls13Info {
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  bool retried = false;  // the server sent a HelloRetryRequest
};

class Tls13Client {
 public:
  // `address` is the server's address: the name to check when the settings give none.
  // An unknown `fingerprint` fails here.
  static base::Result<std::shared_ptr<const Tls13Client>> New(const TlsSettings& settings,
                                                             const std::string& address);

  // The handshake over `lower`. Failures read "tls handshake: <reason>". `alpn`, when given,
  // receives the protocol the server picked (empty when none).
  Task<base::Result<StreamPtr>> Connect(StreamPtr lower, std::string* alpn = nullptr,
                                        Tls13Info* info = nullptr) const;

 private:
  Tls13Client() = default;

  tls13::HelloShape shape_ = tls13::HelloShape::kPlain;
  CertificatePolicy policy_;
  std::shared_ptr<X509_STORE> store_;
  std::vector<std::string> alpn_;
};

}  // namespace ombrix::core
