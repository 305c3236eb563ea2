#include "core/aead.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>

namespace ombrix::core {

struct Aead::Ctx {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  ~Ctx() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

namespace {

const EVP_CIPHER* CipherOf(AeadKind kind) {
  switch (kind) {
    case AeadKind::kAes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::kAes256Gcm:
      return EVP_aes_256_gcm();
    case AeadKind::kChacha20Poly1305:
    case AeadKind::kXChacha20Poly1305:
      break;
  }
  return EVP_chacha20_poly1305();
}

uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b, d ^= a, d = Rotl(d, 16);
  c += d, b ^= c, b = Rotl(b, 12);
  a += b, d ^= a, d = Rotl(d, 8);
  c += d, b ^= c, b = Rotl(b, 7);
}

uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

size_t AeadKeySize(AeadKind kind) { return kind == AeadKind::kAes128Gcm ? 16 : 32; }

size_t AeadNonceSize(AeadKind kind) { return kind == AeadKind::kXChacha20Poly1305 ? 24 : 12; }

void HChaCha20(const uint8_t key[32], const uint8_t input[16], uint8_t out[32]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(input + 4 * i);
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 4; ++i) Store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out + 16 + 4 * i, x[12 + i]);
}

void IncrementLittleEndian(std::span<uint8_t> counter) {
  for (uint8_t& b : counter) {
    if (++b != 0) return;
  }
}

namespace {

std::string Hkdf(const EVP_MD* md, std::string_view key, std::string_view salt,
                 std::string_view info, size_t length) {
  std::string out(length, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t n = length;
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, md) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, AsBytes(salt).data(), int(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, AsBytes(key).data(), int(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, AsBytes(info).data(), int(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<uint8_t*>(out.data()), &n) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) std::abort();  // only a broken libcrypto fails here
  return out;
}

}  // namespace

std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info,
                     size_t length) {
  return Hkdf(EVP_sha1(), key, salt, info, length);
}

std::string HkdfSha256(std::string_view key, std::string_view salt, std::string_view info,
                       size_t length) {
  return Hkdf(EVP_sha256(), key, salt, info, length);
}

Aead::Aead(AeadKind kind, std::string key, std::unique_ptr<Ctx> ctx)
    : kind_(kind), key_(std::move(key)), ctx_(std::move(ctx)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

base::Result<Aead> Aead::New(AeadKind kind, std::string_view key) {
  if (key.size() != AeadKeySize(kind)) {
    return base::Errorf("key of {} bytes, want {}", key.size(), AeadKeySize(kind));
  }
  auto ctx = std::make_unique<Ctx>();
  if (ctx->seal == nullptr || ctx->open == nullptr) return base::Error::New("out of memory");
  const EVP_CIPHER* cipher = CipherOf(kind);
  const auto* k = kind == AeadKind::kXChacha20Poly1305 ? nullptr : AsBytes(key).data();
  if (EVP_EncryptInit_ex(ctx->seal, cipher, nullptr, k, nullptr) <= 0 ||
      EVP_DecryptInit_ex(ctx->open, cipher, nullptr, k, nullptr) <= 0) {
    return base::Error::New("cipher set-up failed");
  }
  return Aead(kind, std::string(key), std::move(ctx));
}

bool Aead::Run(bool seal, Bytes nonce, Bytes in, Bytes aad, uint8_t* out) {
  EVP_CIPHER_CTX* c = seal ? ctx_->seal : ctx_->open;
  const uint8_t* key = nullptr;
  uint8_t subkey[32];
  uint8_t iv[12];
  const uint8_t* iv_ptr = nonce.data();
  if (kind_ == AeadKind::kXChacha20Poly1305) {
    HChaCha20(AsBytes(key_).data(), nonce.data(), subkey);
    std::memset(iv, 0, 4);
    std::memcpy(iv + 4, nonce.data() + 16, 8);
    key = subkey;
    iv_ptr = iv;
  }
  int len = 0;
  bool ok = (seal ? EVP_EncryptInit_ex(c, nullptr, nullptr, key, iv_ptr)
                  : EVP_DecryptInit_ex(c, nullptr, nullptr, key, iv_ptr)) > 0;
  if (ok && !aad.empty()) {
    ok = (seal ? EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size()))
               : EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int(aad.size()))) > 0;
  }
  if (seal) {
    ok = ok && EVP_EncryptUpdate(c, out, &len, in.data(), int(in.size())) > 0 &&
         EVP_EncryptFinal_ex(c, out + len, &len) > 0 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTag, out + in.size()) > 0;
    if (!ok) std::abort();  // sealing cannot fail with a valid key
    return true;
  }
  size_t n = in.size() - kAeadTag;
  // The tag is copied first: `out` may overlap `in`.
  uint8_t tag[kAeadTag];
  std::memcpy(tag, in.data() + n, kAeadTag);
  ok = ok && EVP_DecryptUpdate(c, out, &len, in.data(), int(n)) > 0 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTag, tag) > 0 &&
       EVP_DecryptFinal_ex(c, out + len, &len) > 0;
  return ok;
}

void Aead::Seal(Bytes nonce, Bytes plain, Bytes aad, uint8_t* out) {
  (void)Run(true, nonce, plain, aad, out);
}

bool Aead::Open(Bytes nonce, Bytes cipher, Bytes aad, uint8_t* out) {
  if (cipher.size() < kAeadTag) return false;
  return Run(false, nonce, cipher, aad, out);
}

struct AesBlock::Ctx {
  EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
  ~Ctx() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

AesBlock::AesBlock(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
AesBlock::AesBlock(AesBlock&&) noexcept = default;
AesBlock& AesBlock::operator=(AesBlock&&) noexcept = default;
AesBlock::~AesBlock() = default;

base::Result<AesBlock> AesBlock::New(std::string_view key) {
  if (key.size() != 16 && key.size() != 32) {
    return base::Errorf("AES key of {} bytes, want 16 or 32", key.size());
  }
  auto ctx = std::make_unique<Ctx>();
  if (ctx->encrypt == nullptr || ctx->decrypt == nullptr) return base::Error::New("out of memory");
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  if (EVP_EncryptInit_ex(ctx->encrypt, cipher, nullptr, AsBytes(key).data(), nullptr) <= 0 ||
      EVP_DecryptInit_ex(ctx->decrypt, cipher, nullptr, AsBytes(key).data(), nullptr) <= 0 ||
      EVP_CIPHER_CTX_set_padding(ctx->encrypt, 0) <= 0 ||
      EVP_CIPHER_CTX_set_padding(ctx->decrypt, 0) <= 0) {
    return base::Error::New("cipher set-up failed");
  }
  return AesBlock(std::move(ctx));
}

void AesBlock::Encrypt(const uint8_t in[16], uint8_t out[16]) {
  int len = 0;
  if (EVP_EncryptUpdate(ctx_->encrypt, out, &len, in, 16) <= 0 || len != 16) std::abort();
}

void AesBlock::Decrypt(const uint8_t in[16], uint8_t out[16]) {
  int len = 0;
  if (EVP_DecryptUpdate(ctx_->decrypt, out, &len, in, 16) <= 0 || len != 16) std::abort();
}

}  // namespace ombrix::core
