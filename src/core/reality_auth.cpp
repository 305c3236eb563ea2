#include "core/reality_auth.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <memory>

#include "core/aead.h"
#include "core/tls13_hello.h"

namespace ombrix::core::reality {

namespace {

// Servers may refuse clients outside a range of versions; this is a current one, fixed, so
// that no setting changes what the proof says.
constexpr uint8_t kClientVersion[3] = {25, 10, 15};

constexpr size_t kRandomOffset = 4 + 2;
constexpr size_t kRandomSize = 32;
constexpr size_t kSaltSize = 20;
constexpr size_t kPlaintextSize = 16;
constexpr size_t kHmacSize = 64;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

std::string AuthKey(std::string_view shared_secret, std::string_view client_random) {
  return HkdfSha256(shared_secret, client_random.substr(0, kSaltSize), "REALITY", kKeySize);
}

std::string SessionPlaintext(uint32_t unix_seconds, std::string_view short_id) {
  std::string out(kPlaintextSize, '\0');
  for (size_t i = 0; i < 3; ++i) out[i] = char(kClientVersion[i]);
  for (size_t i = 0; i < 4; ++i) out[4 + i] = char(uint8_t(unix_seconds >> (24 - 8 * i)));
  out.replace(8, std::min(short_id.size(), kMaxShortId), short_id.substr(0, kMaxShortId));
  return out;
}

base::Error SealSessionId(std::string& hello, std::string_view auth_key,
                          std::string_view plaintext) {
  constexpr size_t at = tls13::kClientHelloSessionIdOffset;
  if (hello.size() < at + kSessionIdSize || uint8_t(hello[at - 1]) != kSessionIdSize ||
      hello.compare(at, kSessionIdSize, std::string(kSessionIdSize, '\0')) != 0) {
    return base::Error::New("the ClientHello has no zeroed 32-byte session id to seal");
  }
  if (plaintext.size() != kPlaintextSize) {
    return base::Error::New("the session id's plaintext must be 16 bytes");
  }
  OMBRIX_ASSIGN_OR_RETURN(Aead aead, Aead::New(AeadKind::kAes256Gcm, auth_key));
  std::string_view random = std::string_view(hello).substr(kRandomOffset, kRandomSize);
  std::string nonce(random.substr(kSaltSize));
  std::string sealed(kSessionIdSize, '\0');
  aead.Seal(AsBytes(nonce), AsBytes(plaintext), AsBytes(hello),
            reinterpret_cast<uint8_t*>(sealed.data()));
  hello.replace(at, kSessionIdSize, sealed);
  return {};
}

bool IsTemporaryCertificate(std::string_view leaf_der, std::string_view auth_key) {
  const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  std::unique_ptr<X509, X509Free> leaf(d2i_X509(nullptr, &p, long(leaf_der.size())));
  if (!leaf) return false;
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return false;
  unsigned char public_key[kKeySize];
  size_t public_size = sizeof public_key;
  if (EVP_PKEY_get_raw_public_key(key, public_key, &public_size) != 1 || public_size != kKeySize) {
    return false;
  }
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, leaf.get());
  if (signature == nullptr || ASN1_STRING_length(signature) != int(kHmacSize)) return false;
  unsigned char want[kHmacSize];
  unsigned int want_size = 0;
  if (HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), public_key, public_size, want,
           &want_size) == nullptr ||
      want_size != kHmacSize) {
    return false;
  }
  return CRYPTO_memcmp(ASN1_STRING_get0_data(signature), want, kHmacSize) == 0;
}

}  // namespace ombrix::core::reality
