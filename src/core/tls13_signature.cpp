#include "core/tls13_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace ombrix::core::tls13 {

namespace {

struct SchemeInfo {
  uint16_t scheme;
  int key_type;        // EVP_PKEY_*
  const char* curve;   // for ECDSA: the group the key must be on
  const EVP_MD* (*md)();
  bool pss;
};

const EVP_MD* NoDigest() { return nullptr; }

const SchemeInfo kSchemes[] = {
    {0x0403, EVP_PKEY_EC, "prime256v1", EVP_sha256, false},
    {0x0804, EVP_PKEY_RSA, nullptr, EVP_sha256, true},
    {0x0809, EVP_PKEY_RSA_PSS, nullptr, EVP_sha256, true},
    {0x0503, EVP_PKEY_EC, "secp384r1", EVP_sha384, false},
    {0x0805, EVP_PKEY_RSA, nullptr, EVP_sha384, true},
    {0x080a, EVP_PKEY_RSA_PSS, nullptr, EVP_sha384, true},
    {0x0603, EVP_PKEY_EC, "secp521r1", EVP_sha512, false},
    {0x0806, EVP_PKEY_RSA, nullptr, EVP_sha512, true},
    {0x080b, EVP_PKEY_RSA_PSS, nullptr, EVP_sha512, true},
    {0x0807, EVP_PKEY_ED25519, nullptr, NoDigest, false},
    {0x0808, EVP_PKEY_ED448, nullptr, NoDigest, false},
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool CurveIs(EVP_PKEY* key, const char* want) {
  char name[64] = {};
  size_t size = 0;
  return EVP_PKEY_get_group_name(key, name, sizeof name, &size) == 1 &&
         std::string_view(name, size) == want;
}

}  // namespace

const std::vector<uint16_t>& VerifiableSchemes() {
  static const std::vector<uint16_t> schemes = [] {
    std::vector<uint16_t> out;
    for (const auto& s : kSchemes) out.push_back(s.scheme);
    return out;
  }();
  return schemes;
}

base::Error VerifyServerSignature(std::string_view leaf_der, uint16_t scheme,
                                  std::string_view signature, std::string_view transcript_hash) {
  const SchemeInfo* info = nullptr;
  for (const auto& s : kSchemes) {
    if (s.scheme == scheme) info = &s;
  }
  if (info == nullptr) {
    return base::Errorf("the server signed with scheme {:#06x}, which was not offered", scheme);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  std::unique_ptr<X509, X509Free> leaf(d2i_X509(nullptr, &p, long(leaf_der.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(leaf != nullptr ? X509_get_pubkey(leaf.get()) : nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return base::Error::New("the server's certificate has no usable public key");
  }
  int type = EVP_PKEY_get_base_id(key.get());
  if (type != info->key_type || (info->curve != nullptr && !CurveIs(key.get(), info->curve))) {
    return base::Errorf("the server signed with scheme {:#06x}, which its key cannot make",
                        scheme);
  }
  std::string content(64, ' ');
  content.append("TLS 1.3, server CertificateVerify");
  content.push_back('\0');
  content.append(transcript_hash);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx.get(), &pctx, info->md(), nullptr, key.get()) == 1;
  if (ok && info->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info->md()) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(),
                              reinterpret_cast<const unsigned char*>(content.data()),
                              content.size()) == 1;
  ERR_clear_error();
  if (!ok) return base::Error::New("the server's CertificateVerify signature does not match (decrypt_error)");
  return base::Error();
}

}  // namespace ombrix::core::tls13
