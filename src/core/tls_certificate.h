// The checks of a server's certificate that both TLS clients make: the chain against the
// system's store, the name asked for (or the address), and the pinned chain digests.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/proxy_config.h"

namespace ombrix::core {

struct CertificatePolicy {
  std::string name;  // checked against the certificate
  bool name_is_address = false;
  bool allow_insecure = false;
  std::vector<std::string> pins;

  // `address` is the server's address: the name to check when the settings give none.
  static CertificatePolicy From(const TlsSettings& settings, const std::string& address);
};

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// The system's trusted authorities (SSL_CERT_FILE and SSL_CERT_DIR stand in when set).
base::Result<StorePtr> SystemStore();

// Makes `param` check the policy's name or address.
base::Error SetNameCheck(X509_VERIFY_PARAM* param, const CertificatePolicy& policy);

// The chain matches one of the pins, or there are none.
base::Error CheckPins(const std::vector<std::string>& der_chain,
                      const std::vector<std::string>& pins);

// The whole check of a DER chain, the server's own first: trust and name unless the policy
// allows anything, then the pins. Failures read "certificate verify failed: <reason>".
base::Error VerifyChain(X509_STORE* store, const std::vector<std::string>& der_chain,
                        const CertificatePolicy& policy);

}  // namespace ombrix::core
