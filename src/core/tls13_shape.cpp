#include "core/tls13_shape.h"

#include "base/crypto.h"
#include "base/quote.h"
#include "core/tls13_keys.h"
#include "core/tls13_signature.h"

namespace ombrix::core::tls13 {

base::Result<HelloShape> ShapeByName(std::string_view fingerprint) {
  struct Name {
    std::string_view name;
    HelloShape shape;
  };
  // The other names clients of this dialect accept, each as the browser it is built on.
  static constexpr Name kNames[] = {
      {"", HelloShape::kPlain},          {"chrome", HelloShape::kChrome},
      {"edge", HelloShape::kChrome},     {"android", HelloShape::kChrome},
      {"360", HelloShape::kChrome},      {"qq", HelloShape::kChrome},
      {"firefox", HelloShape::kFirefox}, {"safari", HelloShape::kSafari},
      {"ios", HelloShape::kSafari},      {"random", HelloShape::kRandom},
      {"randomized", HelloShape::kRandom},
  };
  for (const auto& n : kNames) {
    if (n.name == fingerprint) return n.shape;
  }
  return base::Errorf("tls: unknown fingerprint {} (known: chrome, firefox, safari, random, "
                      "edge, android, 360, qq, ios, randomized)",
                      base::QuoteAbbreviated(fingerprint));
}

base::Result<HelloOffer> MakeOffer(HelloShape shape, const std::string& server_name,
                                   const std::vector<std::string>& alpn) {
  (void)shape;
  HelloOffer offer;
  offer.spec.random = base::RandomBytes(32);
  offer.spec.session_id = base::RandomBytes(32);
  // The TLS 1.2 suites let a server that has only TLS 1.2 answer, so the failure can say so.
  offer.spec.cipher_suites = {kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256,
                              0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  offer.groups = {kX25519, kSecp256r1, kSecp384r1, kX448};
  OMBRIX_ASSIGN_OR_RETURN(KeyShare share, KeyShare::Generate(kX25519));
  std::vector<KeyShareEntry> entries = {{share.group(), share.public_key()}};
  offer.shares.push_back(std::move(share));
  offer.alpn = alpn;
  auto& ext = offer.spec.extensions;
  if (!server_name.empty()) ext.push_back({kServerName, ServerNameBody(server_name)});
  ext.push_back({kSupportedGroups, U16ListBody(2, offer.groups)});
  ext.push_back({kSignatureAlgorithms, U16ListBody(2, VerifiableSchemes())});
  if (!alpn.empty()) ext.push_back({kAlpn, AlpnBody(alpn)});
  ext.push_back({kSupportedVersions, U16ListBody(1, {kTls13, kTls12})});
  ext.push_back({kPskKeyExchangeModes, std::string("\x01\x01", 2)});
  ext.push_back({kKeyShare, KeyShareBody(entries)});
  return offer;
}

}  // namespace ombrix::core::tls13
