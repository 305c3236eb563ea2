#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ombrix::base {
namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

void KeepCryptoUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string RandomName(size_t n) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = RandomBytes(n), out(n, '0');
  // 62 does not divide 256; the slight bias does not matter for file names.
  for (size_t i = 0; i < n; ++i) out[i] = kChars[uint8_t(raw[i]) % kChars.size()];
  return out;
}

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }

Result<std::string> SealAesGcm(std::string_view key, std::string_view plain) {
  if (key.size() != 32) return Error::New("aes-gcm: key must be 32 bytes");
  std::string nonce = RandomBytes(kNonce);
  std::string out = nonce;
  out.resize(kNonce + plain.size() + kTag);
  CipherCtx ctx;
  int len = 0;
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonce);
  if (ctx.p == nullptr ||
      EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.p, ct, &len, Bytes(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTag, ct + plain.size()) != 1) {
    return Error::New("aes-gcm: seal failed");
  }
  return out;
}

Result<std::string> OpenAesGcm(std::string_view key, std::string_view sealed) {
  if (key.size() != 32) return Error::New("aes-gcm: key must be 32 bytes");
  if (sealed.size() < kNonce + kTag) return Error::New("aes-gcm: sealed text too short");
  std::string_view nonce = sealed.substr(0, kNonce);
  std::string_view body = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  std::string out(body.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx;
  int len = 0;
  if (ctx.p == nullptr ||
      EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.p, pt, &len, Bytes(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, pt + len, &len) != 1) {
    return Error::New("aes-gcm: message authentication failed");
  }
  return out;
}

}  // namespace ombrix::base
