// The (EC)DHE key shares of a TLS 1.3 ClientHello: X25519, X448, P-256 and P-384 on libcrypto.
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
  // scalar for the NIST curves.
  static base::Result<KeyShare> FromPrivate(uint16_t group, std::string_view private_key);

  uint16_t group() const { return group_; }
  // The key_exchange field: the raw key for X25519/X448, the uncompressed point otherwise.
  const std::string& public_key() const { return public_; }
  // The shared secret with the server's key_exchange; a malformed or weak point fails.
  base::Result<std::string> Agree(std::string_view peer) const;

 private:
  KeyShare(uint16_t group, PkeyPtr key, std::string pub)
      : group_(group), key_(std::move(key)), public_(std::move(pub)) {}
  static base::Result<KeyShare> Wrap(uint16_t group, PkeyPtr key);

  uint16_t group_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string public_;
};

}  // namespace ombrix::core::tls13
