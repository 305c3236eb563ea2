// The server's CertificateVerify (RFC 8446, 4.4.3): its signature over the transcript, made
// with the key of the certificate it sent, under one of the schemes TLS 1.3 allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ombrix::core::tls13 {

// The schemes this client checks, in the order it prefers them.
const std::vector<uint16_t>& VerifiableSchemes();

// Checks `signature` under `scheme` with the public key of `leaf_der` over `transcript_hash`
// (the hash of ClientHello..Certificate).
base::Error VerifyServerSignature(std::string_view leaf_der, uint16_t scheme,
                                  std::string_view signature, std::string_view transcript_hash);

}  // namespace ombrix::core::tls13
