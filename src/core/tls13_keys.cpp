#include "core/tls13_keys.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <memory>

#include "core/tls13_wire.h"

namespace ombrix::core::tls13 {

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// HKDF in one of its two halves. Only a broken libcrypto fails here, and no key can come out
// of it then, so that ends the process.
std::string Hkdf(const CipherSuite& suite, int mode, std::string_view salt, std::string_view key,
                 std::string_view info, size_t length) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) std::abort();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (ctx == nullptr) std::abort();
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(
      OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(suite.md)), 0);
  // An empty key is legal in TLS (the early secret's PSK); OpenSSL wants a non-null pointer.
  static char zero = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, key.empty() ? &zero : const_cast<char*>(key.data()), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     params) != 1) {
    std::abort();
  }
  return out;
}

}  // namespace

std::optional<CipherSuite> SuiteById(uint16_t id) {
  switch (id) {
    case kAes128GcmSha256:
      return CipherSuite{id, AeadKind::kAes128Gcm, EVP_sha256(), 32, "TLS_AES_128_GCM_SHA256"};
    case kAes256GcmSha384:
      return CipherSuite{id, AeadKind::kAes256Gcm, EVP_sha384(), 48, "TLS_AES_256_GCM_SHA384"};
    case kChacha20Poly1305Sha256:
      return CipherSuite{id, AeadKind::kChacha20Poly1305, EVP_sha256(), 32,
                         "TLS_CHACHA20_POLY1305_SHA256"};
    default:
      return std::nullopt;
  }
}

std::string Hash(const CipherSuite& suite, std::string_view data) {
  std::string out(suite.hash_size, '\0');
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                 suite.md, nullptr) != 1) {
    std::abort();
  }
  return out;
}

std::string Hmac(const CipherSuite& suite, std::string_view key, std::string_view data) {
  std::string out(suite.hash_size, '\0');
  unsigned size = 0;
  if (HMAC(suite.md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), reinterpret_cast<unsigned char*>(out.data()), &size) == nullptr) {
    std::abort();
  }
  return out;
}

std::string HkdfExtract(const CipherSuite& suite, std::string_view salt, std::string_view ikm) {
  return Hkdf(suite, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, suite.hash_size);
}

std::string HkdfExpandLabel(const CipherSuite& suite, std::string_view secret,
                            std::string_view label, std::string_view context, size_t length) {
  std::string info;
  PutU16(info, uint32_t(length));
  PutVector(info, 1, "tls13 " + std::string(label));
  PutVector(info, 1, context);
  return Hkdf(suite, EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, secret, info, length);
}

TrafficKeys KeysFromSecret(const CipherSuite& suite, std::string_view secret) {
  return {HkdfExpandLabel(suite, secret, "key", {}, AeadKeySize(suite.aead)),
          HkdfExpandLabel(suite, secret, "iv", {}, 12)};
}

std::string NextSecret(const CipherSuite& suite, std::string_view secret) {
  return HkdfExpandLabel(suite, secret, "traffic upd", {}, suite.hash_size);
}

std::string FinishedData(const CipherSuite& suite, std::string_view base_key,
                         std::string_view transcript_hash) {
  std::string key = HkdfExpandLabel(suite, base_key, "finished", {}, suite.hash_size);
  return Hmac(suite, key, transcript_hash);
}

std::string KeySchedule::Derive(std::string_view secret, std::string_view label,
                                std::string_view hash) {
  return HkdfExpandLabel(suite_, secret, label, hash, suite_.hash_size);
}

void KeySchedule::Handshake(std::string_view shared, std::string_view hello_hash) {
  std::string zeros(suite_.hash_size, '\0');
  std::string early = HkdfExtract(suite_, {}, zeros);
  std::string salt = Derive(early, "derived", Hash(suite_, {}));
  handshake_secret_ = HkdfExtract(suite_, salt, shared);
  client_handshake_ = Derive(handshake_secret_, "c hs traffic", hello_hash);
  server_handshake_ = Derive(handshake_secret_, "s hs traffic", hello_hash);
}

void KeySchedule::Application(std::string_view server_finished_hash) {
  std::string zeros(suite_.hash_size, '\0');
  std::string salt = Derive(handshake_secret_, "derived", Hash(suite_, {}));
  std::string master = HkdfExtract(suite_, salt, zeros);
  client_application_ = Derive(master, "c ap traffic", server_finished_hash);
  server_application_ = Derive(master, "s ap traffic", server_finished_hash);
}

}  // namespace ombrix::core::tls13
