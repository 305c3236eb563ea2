#include "core/tls_certificate.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/quote.h"
#include "core/net.h"
#include "core/tls_stream.h"

namespace ombrix::core {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

}  // namespace

CertificatePolicy CertificatePolicy::From(const TlsSettings& settings, const std::string& address) {
  CertificatePolicy p;
  p.name = settings.server_name.empty() ? address : settings.server_name;
  p.name_is_address = IsAddressLiteral(p.name);
  p.allow_insecure = settings.allow_insecure;
  p.pins = settings.pinned_chain_sha256;
  return p;
}

base::Result<StorePtr> SystemStore() {
  StorePtr store(X509_STORE_new());
  if (store == nullptr || X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: cannot load the system's certificates");
  }
  return store;
}

base::Error SetNameCheck(X509_VERIFY_PARAM* param, const CertificatePolicy& policy) {
  bool ok = false;
  if (policy.name_is_address) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, policy.name.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, policy.name.c_str(), policy.name.size()) == 1;
  }
  if (ok) return base::Error();
  ERR_clear_error();
  return base::Errorf("cannot use the server name {}", base::QuoteAbbreviated(policy.name));
}

base::Error CheckPins(const std::vector<std::string>& der_chain,
                      const std::vector<std::string>& pins) {
  if (pins.empty()) return base::Error();
  if (der_chain.empty()) return base::Error::New("the server sent no certificate");
  std::string digest = CertificateChainDigest(der_chain);
  for (const auto& pin : pins) {
    if (pin == digest) return base::Error();
  }
  return base::Error::New("the server's certificate chain does not match the pinned digest");
}

base::Error VerifyChain(X509_STORE* store, const std::vector<std::string>& der_chain,
                        const CertificatePolicy& policy) {
  if (der_chain.empty()) return base::Error::New("the server sent no certificate");
  if (!policy.allow_insecure) {
    std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
    std::unique_ptr<X509, X509Free> leaf;
    for (const auto& der : der_chain) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, long(der.size())));
      if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
        ERR_clear_error();
        return base::Error::New("certificate verify failed: the server sent a malformed certificate");
      }
      if (leaf == nullptr) {
        leaf = std::move(cert);
      } else if (sk_X509_push(chain.get(), cert.get()) > 0) {
        (void)cert.release();
      }
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), chain.get()) != 1) {
      ERR_clear_error();
      return base::Error::New("certificate verify failed: out of memory");
    }
    // The purpose and depth a TLS library checks a server's chain for.
    (void)X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
    OMBRIX_RETURN_IF_ERROR(SetNameCheck(X509_STORE_CTX_get0_param(ctx.get()), policy));
    if (X509_verify_cert(ctx.get()) != 1) {
      int error = X509_STORE_CTX_get_error(ctx.get());
      ERR_clear_error();
      return base::Errorf("certificate verify failed: {}", X509_verify_cert_error_string(error));
    }
  }
  return CheckPins(der_chain, policy.pins);
}

}  // namespace ombrix::core
