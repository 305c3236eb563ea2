#include "core/tls13_client.h"

#include "core/tls13_decompress.h"
#include "core/tls13_handshake.h"

namespace ombrix::core {

base::Result<std::shared_ptr<const Tls13Client>> Tls13Client::New(const TlsSettings& settings,
                                                                  const std::string& address) {
  std::shared_ptr<Tls13Client> c(new Tls13Client());
  OMBRIX_ASSIGN_OR_RETURN(c->shape_, tls13::ShapeByName(settings.fingerprint));
  // "random" is one browser, picked once for all of this outbound's connections.
  if (c->shape_ == tls13::HelloShape::kRandom) c->shape_ = tls13::PickBrowser();
  c->policy_ = CertificatePolicy::From(settings, address);
  if (!settings.allow_insecure) {
    OMBRIX_ASSIGN_OR_RETURN(StorePtr store, SystemStore());
    c->store_ = std::shared_ptr<X509_STORE>(store.release(), X509_STORE_free);
  }
  c->alpn_ = settings.alpn;
  return std::shared_ptr<const Tls13Client>(std::move(c));
}

Task<base::Result<StreamPtr>> Tls13Client::Connect(StreamPtr lower, std::string* alpn,
                                                   Tls13Info* info) const {
  // An address is never sent as the server name (RFC 6066, 3).
  auto offer = tls13::MakeOffer(shape_, policy_.name_is_address ? std::string() : policy_.name,
                                alpn_);
  if (!offer.ok()) co_return base::Errorf("tls handshake: {}", offer.error().text());
  tls13::HandshakeHooks hooks;
  hooks.verify_chain = [this](const std::vector<std::string>& chain) {
    return VerifyChain(store_.get(), chain, policy_);
  };
  hooks.decompress = tls13::DecompressCertificate;
  auto done = co_await tls13::RunHandshake(std::move(lower), std::move(*offer), hooks);
  if (!done.ok()) co_return base::Errorf("tls handshake: {}", done.error().text());
  if (alpn != nullptr) *alpn = done->alpn;
  if (info != nullptr) *info = Tls13Info{done->cipher_suite, done->group, done->retried};
  co_return std::move(done->stream);
}

}  // namespace ombrix::core
