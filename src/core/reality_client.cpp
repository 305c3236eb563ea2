#include "core/reality_client.h"

#include <chrono>

#include "core/reality_auth.h"
#include "core/reality_spider.h"
#include "core/tls13_decompress.h"
#include "core/tls13_handshake.h"

namespace ombrix::core {

namespace {

uint32_t UnixSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// What one handshake learns along the way.
struct Proof {
  std::string auth_key;
  bool ours = false;  // the server answered with the temporary certificate
};

}  // namespace

base::Result<std::shared_ptr<const RealityClient>> RealityClient::New(
    const RealitySettings& settings, const std::string& address, uint16_t port, Clock clock) {
  if (settings.public_key.size() != reality::kKeySize) {
    return base::Error::New("REALITY: the server's public key must be 32 bytes");
  }
  std::shared_ptr<RealityClient> c(new RealityClient());
  c->settings_ = settings;
  c->clock_ = clock ? std::move(clock) : Clock(UnixSeconds);
  OMBRIX_ASSIGN_OR_RETURN(
      c->shape_,
      tls13::ShapeByName(settings.fingerprint.empty() ? "chrome" : settings.fingerprint));
  // The proof needs a browser's hello; "random" is one browser, picked once for all of this
  // outbound's connections.
  if (c->shape_ == tls13::HelloShape::kRandom || c->shape_ == tls13::HelloShape::kPlain) {
    c->shape_ = tls13::PickBrowser();
  }
  std::string name = settings.server_name.empty() ? address : settings.server_name;
  // An address is never sent as the server name (RFC 6066, 3).
  if (!IsAddressLiteral(name)) c->server_name_ = name;
  c->server_ = HostPort(address, port);
  return std::shared_ptr<const RealityClient>(std::move(c));
}

Task<base::Result<StreamPtr>> RealityClient::Connect(StreamPtr lower, std::string* alpn) const {
  auto offer = tls13::MakeOffer(shape_, server_name_, {});
  if (!offer.ok()) co_return base::Errorf("tls handshake: {}", offer.error().text());
  const tls13::KeyShare* x25519 = nullptr;
  for (const auto& share : offer->shares) {
    if (share.group() == tls13::kX25519) x25519 = &share;
  }
  if (x25519 == nullptr) co_return base::Error::New("REALITY: the hello has no X25519 key share");
  auto shared = x25519->Agree(settings_.public_key);
  if (!shared.ok()) {
    co_return base::Errorf("REALITY: the server's public key is not usable: {}",
                           shared.error().text());
  }
  offer->spec.session_id.assign(reality::kSessionIdSize, '\0');
  Proof proof;
  proof.auth_key = reality::AuthKey(*shared, offer->spec.random);
  std::string plaintext = reality::SessionPlaintext(clock_(), settings_.short_id);

  tls13::HandshakeHooks hooks;
  hooks.edit_hello = [&](std::string& hello) {
    return reality::SealSessionId(hello, proof.auth_key, plaintext);
  };
  // A server that is not ours is a real site with a real certificate: the handshake goes on
  // like a browser's, and what follows is a browser's visit, never our protocol.
  hooks.verify_chain = [&proof](const std::vector<std::string>& chain) {
    proof.ours = !chain.empty() && reality::IsTemporaryCertificate(chain.front(), proof.auth_key);
    return base::Error();
  };
  hooks.decompress = tls13::DecompressCertificate;
  auto done = co_await tls13::RunHandshake(std::move(lower), std::move(*offer), hooks);
  if (!done.ok()) co_return base::Errorf("tls handshake: {}", done.error().text());
  if (!proof.ours) {
    reality::SpiderVisit visit{server_name_.empty() ? server_ : server_name_, settings_.spider_x,
                               shape_};
    (void)co_await reality::Spider(std::move(done->stream), done->alpn, visit);
    co_return base::Errorf(
        "REALITY: {} answered as an ordinary web site (its certificate is not the server's "
        "temporary one): wrong publicKey, shortId or serverName, or the server is not a "
        "REALITY server",
        server_);
  }
  if (alpn != nullptr) *alpn = done->alpn;
  co_return std::move(done->stream);
}

}  // namespace ombrix::core
