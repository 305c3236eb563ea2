// Authenticated ciphers of the proxy protocols, on OpenSSL's EVP interface: one key, many
// messages, each with its own nonce. XChaCha20-Poly1305 derives a subkey per message
// (HChaCha20) and runs the IETF ChaCha20-Poly1305 under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::core {

enum class AeadKind { kAes128Gcm, kAes256Gcm, kChacha20Poly1305, kXChacha20Poly1305 };

inline constexpr size_t kAeadTag = 16;

size_t AeadKeySize(AeadKind kind);
size_t AeadNonceSize(AeadKind kind);

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Aead {
 public:
  static base::Result<Aead> New(AeadKind kind, std::string_view key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  AeadKind kind() const { return kind_; }
  // Writes plain.size() + kAeadTag bytes to `out` (which may be `plain` itself).
  void Seal(Bytes nonce, Bytes plain, Bytes aad, uint8_t* out);
  // Writes cipher.size() - kAeadTag bytes to `out`; false when the tag does not match.
  bool Open(Bytes nonce, Bytes cipher, Bytes aad, uint8_t* out);

 private:
  struct Ctx;
  Aead(AeadKind kind, std::string key, std::unique_ptr<Ctx> ctx);
  bool Run(bool seal, Bytes nonce, Bytes in, Bytes aad, uint8_t* out);

  AeadKind kind_;
  std::string key_;
  std::unique_ptr<Ctx> ctx_;
};

// AES on single 16-byte blocks (a 16- or 32-byte key), for headers that are one block long.
class AesBlock {
 public:
  static base::Result<AesBlock> New(std::string_view key);
  AesBlock(AesBlock&&) noexcept;
  AesBlock& operator=(AesBlock&&) noexcept;
  ~AesBlock();
  void Encrypt(const uint8_t in[16], uint8_t out[16]);
  void Decrypt(const uint8_t in[16], uint8_t out[16]);

 private:
  struct Ctx;
  explicit AesBlock(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

// HChaCha20 of a 32-byte key and a 16-byte input: the 32-byte subkey of XChaCha20.
void HChaCha20(const uint8_t key[32], const uint8_t input[16], uint8_t out[32]);

// Increments a little-endian counter of any width (the shadowsocks nonce).
void IncrementLittleEndian(std::span<uint8_t> counter);

// HKDF (RFC 5869) with SHA-1, as shadowsocks derives its session keys.
std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info,
                     size_t length);
std::string HkdfSha256(std::string_view key, std::string_view salt, std::string_view info,
                       size_t length);

}  // namespace ombrix::core
