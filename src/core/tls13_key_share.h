// The key shares of a TLS 1.3 ClientHello: (EC)DHE in X25519, X448, P-256, P-384 and P-521 on
// libcrypto, and the hybrid of ML-KEM-768 with X25519.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::core::tls13 {

inline constexpr uint16_t kSecp256r1 = 0x0017;
inline constexpr uint16_t kSecp384r1 = 0x0018;
inline constexpr uint16_t kSecp521r1 = 0x0019;
inline constexpr uint16_t kX25519 = 0x001d;
inline constexpr uint16_t kX448 = 0x001e;
// ML-KEM-768 beside X25519: the client sends the encapsulation key then its X25519 key, the
// server its ciphertext then its X25519 key, and the secret is the two secrets in that order.
inline constexpr uint16_t kX25519MlKem768 = 0x11ec;

// True for the groups this file computes.
bool KeyShareSupported(uint16_t group);
const char* GroupName(uint16_t group);

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class KeyShare {
 public:
  // A fresh private key in `group`.
  static base::Result<KeyShare> Generate(uint16_t group);
  // A caller's own private key: the raw 32 or 56 bytes for X25519 and X448, the big-endian
  // scalar for the NIST curves. The hybrid group has no such form.
  static base::Result<KeyShare> FromPrivate(uint16_t group, std::string_view private_key);

  uint16_t group() const { return group_; }
  // The key_exchange field: the raw key for X25519/X448, the uncompressed point for the NIST
  // curves, the 1184-byte encapsulation key and the X25519 key for the hybrid.
  const std::string& public_key() const { return public_; }
  // The shared secret with the server's key_exchange; a malformed or weak point, or a hybrid
  // answer of the wrong size, fails.
  base::Result<std::string> Agree(std::string_view peer) const;

 private:
  KeyShare(uint16_t group, PkeyPtr key, std::string pub)
      : group_(group), key_(std::move(key)), public_(std::move(pub)) {}
  static base::Result<KeyShare> Wrap(uint16_t group, PkeyPtr key);
  static base::Result<KeyShare> GenerateHybrid();
  base::Result<std::string> AgreeHybrid(std::string_view peer) const;

  uint16_t group_;
  std::shared_ptr<EVP_PKEY> key_;  // the X25519 half, for the hybrid
  std::string public_;
  std::shared_ptr<const std::string> decapsulation_key_;  // the hybrid's ML-KEM half
};

}  // namespace ombrix::core::tls13
