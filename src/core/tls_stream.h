// TLS as a stream layer through OpenSSL (TLS 1.2 and 1.3): the session runs on memory buffers
// and its records travel over the layer below, so TLS stacks on any Stream.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "core/proxy_config.h"
#include "core/stream.h"

namespace ombrix::core {

// What one outbound's TLS connections share: the OpenSSL context with its certificate checks,
// the name to ask for and check, the ALPN list and the pinned chain digests.
class TlsClient {
 public:
  // `address` is the server's address: the name to check when the settings give none.
  static base::Result<std::shared_ptr<const TlsClient>> New(const TlsSettings& settings,
                                                           const std::string& address);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The handshake over `lower`; the stream it gives carries the application's bytes.
  // Failures read "tls handshake: <reason>".
  Task<base::Result<StreamPtr>> Connect(StreamPtr lower) const;

 private:
  struct Context;
  explicit TlsClient(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// The digest `pinnedPeerCertificateChainSha256` names: SHA-256 of the first certificate (DER),
// then for each further one SHA-256 over the digest so far followed by that certificate's own.
std::string CertificateChainDigest(const std::vector<std::string>& der_chain);

}  // namespace ombrix::core
