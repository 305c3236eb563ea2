// A small blocking TLS 1.3 server handshake for test servers, on the key schedule and record
// layer of src/core: X25519 only, no HelloRetryRequest, no resumption, no client
// certificates. Unlike OpenSSL's server it signs CertificateVerify with the Ed25519 key it is
// given whatever schemes the ClientHello lists, as a REALITY server must: browsers' hellos
// do not list Ed25519.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vision_server.h"

namespace ombrix::core::testing {

// The fields of a ClientHello the test servers look at.
struct ClientHelloFields {
  std::string_view random;
  std::string_view session_id;
  std::vector<uint16_t> cipher_suites;
  std::string_view x25519;  // the X25519 key share, empty when there is none
  std::string server_name;  // empty when there is none
  std::vector<std::string> alpn;
  bool tls13 = false;  // supported_versions names TLS 1.3
};

// `message` is the whole handshake message, its 4-byte header included.
base::Result<ClientHelloFields> ParseClientHello(std::string_view message);

// Answers `client_hello` (already read off `fd`) and completes the handshake on `fd` with the
// DER `certificate` and its Ed25519 `key`; ALPN picks the first of the client's protocols
// that `alpn` holds. The link that carries the application data, or why not.
base::Result<std::unique_ptr<TlsLink>> AcceptTls13(int fd, std::string_view client_hello,
                                                   std::string_view certificate, EVP_PKEY* key,
                                                   const std::vector<std::string>& alpn);

}  // namespace ombrix::core::testing
