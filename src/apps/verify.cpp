#include "apps/verify.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "ombrix/build_settings.h"

namespace ombrix::apps {

struct Sha256Hash::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hash::Sha256Hash() : s_(std::make_unique<State>()) {
  if (s_->ctx == nullptr) std::abort();
  Reset();
}

Sha256Hash::~Sha256Hash() = default;

void Sha256Hash::Reset() {
  if (EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256Hash::Add(std::string_view data) {
  if (EVP_DigestUpdate(s_->ctx, data.data(), data.size()) != 1) std::abort();
}

std::string Sha256Hash::Sum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, s_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy, out, &n) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<const char*>(out), n);
}

bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool good = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return good;
}

const std::string& BuiltinKey() {
  static const std::string key = [] {
    auto decoded = base::DecodeBase64(settings::kReleaseKey);
    if (!decoded.ok() || decoded->size() != 32) {
      std::fputs("apps: bad built-in key\n", stderr);
      std::exit(1);
    }
    return std::move(*decoded);
  }();
  return key;
}

}  // namespace ombrix::apps
