#include "core/tls13_shape.h"

#include <algorithm>
#include <random>

#include "base/crypto.h"
#include "base/quote.h"
#include "core/tls13_keys.h"
#include "core/tls13_wire.h"

namespace ombrix::core::tls13 {

namespace {

// Cipher suites, groups and schemes as each browser lists them.
constexpr uint16_t kGrease = 0x0a0a;  // stands for a fresh GREASE value

const std::vector<uint16_t> kChromeSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                             0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                             0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kFirefoxSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9,
                                              0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013,
                                              0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kSafariSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b,
                                             0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009,
                                             0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f,
                                             0xc008, 0xc012, 0x000a};
// The TLS 1.2 suites let a server that has only TLS 1.2 answer, so the failure can say so.
const std::vector<uint16_t> kPlainSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                            0xc02c, 0xc030, 0xcca9, 0xcca8};

const std::vector<uint16_t> kChromeSchemes = {0x0403, 0x0804, 0x0401, 0x0503,
                                              0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kFirefoxSchemes = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                                               0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
const std::vector<uint16_t> kSafariSchemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                              0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<uint16_t> kPlainSchemes = {0x0403, 0x0804, 0x0503, 0x0805, 0x0603,
                                             0x0806, 0x0807, 0x0808, 0x0809, 0x080a, 0x080b};

constexpr uint16_t kEncryptedClientHello = 0xfe0d;
constexpr uint16_t kBrotli = 2, kZlib = 1;

// A GREASE value (RFC 8701): 0x?a?a with both bytes alike.
uint16_t Grease(std::mt19937& rng) {
  uint16_t nibble = uint16_t(rng() % 16);
  return uint16_t(nibble << 12 | 0x0a00 | nibble << 4 | 0x0a);
}

std::vector<uint16_t> WithGrease(std::vector<uint16_t> list, uint16_t grease) {
  for (auto& v : list) {
    if (v == kGrease) v = grease;
  }
  return list;
}

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string CompressBody(std::initializer_list<uint16_t> algorithms) {
  std::string list;
  for (uint16_t a : algorithms) PutU16(list, a);
  std::string out;
  PutVector(out, 1, list);
  return out;
}

// An ECH extension with random contents, as browsers send when they have no ECH key for the
// server (RFC 9849's GREASE ECH): HKDF-SHA256, AES-128-GCM, an X25519 enc and a payload of
// one of the sizes a real inner hello would pad to.
std::string GreaseEchBody(std::mt19937& rng) {
  std::string out;
  PutU8(out, 0);  // outer
  PutU16(out, 0x0001);
  PutU16(out, 0x0001);
  PutU8(out, rng() & 0xff);
  PutVector(out, 2, base::RandomBytes(32));
  static constexpr size_t kPayloads[] = {144, 176, 208, 240};
  PutVector(out, 2, base::RandomBytes(kPayloads[rng() % 4]));
  return out;
}

// The padding both BoringSSL and NSS add: a hello of 256 to 511 bytes grows to 512, since
// some servers stall on hellos in that range.
void Pad(ClientHelloSpec& spec) {
  size_t length = EncodeClientHello(spec).size();
  if (length <= 0xff || length >= 0x200) return;
  size_t fill = 0x200 - length;
  fill = fill >= 4 + 1 ? fill - 4 : 1;
  spec.extensions.push_back({kPadding, std::string(fill, '\0')});
}

struct Parts {
  const std::string& server_name;
  const std::vector<std::string>& alpn;
  std::vector<KeyShareEntry> shares;
  const std::vector<uint16_t>& groups;  // the offer's, without GREASE
  uint16_t grease_group;
};

std::vector<uint16_t> Joined(std::vector<uint16_t> front, const std::vector<uint16_t>& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// The groups each shape lists in supported_groups, in its order.
std::vector<uint16_t> ShapeGroups(HelloShape shape) {
  switch (shape) {
    case HelloShape::kChrome:
      return {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1};
    case HelloShape::kFirefox:
    case HelloShape::kSafari:
      return {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1, kSecp521r1};
    case HelloShape::kPlain:
    case HelloShape::kRandom:
      break;
  }
  return {kX25519, kSecp256r1, kSecp384r1, kX448};
}

void Chrome(ClientHelloSpec& spec, const Parts& p, std::mt19937& rng, uint16_t grease_ext,
            uint16_t grease_ext2, uint16_t grease_version) {
  std::vector<Extension> middle;
  if (!p.server_name.empty()) middle.push_back({kServerName, ServerNameBody(p.server_name)});
  middle.push_back({kExtendedMasterSecret, {}});
  middle.push_back({kRenegotiationInfo, Bytes({0})});
  middle.push_back({kSupportedGroups, U16ListBody(2, Joined({p.grease_group}, p.groups))});
  middle.push_back({kEcPointFormats, Bytes({1, 0})});
  middle.push_back({kSessionTicket, {}});
  middle.push_back({kAlpn, AlpnBody(p.alpn)});
  middle.push_back({kStatusRequest, Bytes({1, 0, 0, 0, 0})});
  middle.push_back({kSignatureAlgorithms, U16ListBody(2, kChromeSchemes)});
  middle.push_back({kSignedCertificateTimestamp, {}});
  middle.push_back({kKeyShare, KeyShareBody(p.shares)});
  middle.push_back({kPskKeyExchangeModes, Bytes({1, 1})});
  middle.push_back({kSupportedVersions, U16ListBody(1, {grease_version, kTls13, kTls12})});
  middle.push_back({kCompressCertificate, CompressBody({kBrotli})});
  if (std::find(p.alpn.begin(), p.alpn.end(), "h2") != p.alpn.end()) {
    middle.push_back({kApplicationSettings, AlpnBody({"h2"})});
  }
  middle.push_back({kEncryptedClientHello, GreaseEchBody(rng)});
  // Chrome sends its extensions in a fresh order on each connection, GREASE first and last.
  std::shuffle(middle.begin(), middle.end(), rng);
  spec.extensions.push_back({grease_ext, {}});
  for (auto& e : middle) spec.extensions.push_back(std::move(e));
  spec.extensions.push_back({grease_ext2, Bytes({0})});
  Pad(spec);
}

void Firefox(ClientHelloSpec& spec, const Parts& p) {
  auto& ext = spec.extensions;
  if (!p.server_name.empty()) ext.push_back({kServerName, ServerNameBody(p.server_name)});
  ext.push_back({kExtendedMasterSecret, {}});
  ext.push_back({kRenegotiationInfo, Bytes({0})});
  // Firefox also lists the finite-field groups ffdhe2048 and ffdhe3072, which we never agree on.
  ext.push_back({kSupportedGroups, U16ListBody(2, Joined(p.groups, {0x0100, 0x0101}))});
  ext.push_back({kEcPointFormats, Bytes({1, 0})});
  ext.push_back({kSessionTicket, {}});
  ext.push_back({kAlpn, AlpnBody(p.alpn)});
  ext.push_back({kStatusRequest, Bytes({1, 0, 0, 0, 0})});
  ext.push_back({kDelegatedCredentials, U16ListBody(2, {0x0403, 0x0503, 0x0603, 0x0203})});
  ext.push_back({kKeyShare, KeyShareBody(p.shares)});
  ext.push_back({kSupportedVersions, U16ListBody(1, {kTls13, kTls12})});
  ext.push_back({kSignatureAlgorithms, U16ListBody(2, kFirefoxSchemes)});
  ext.push_back({kPskKeyExchangeModes, Bytes({1, 1})});
  ext.push_back({kRecordSizeLimit, Bytes({0x40, 0x01})});
  ext.push_back({kCompressCertificate, CompressBody({kZlib, kBrotli})});
  Pad(spec);
}

void Safari(ClientHelloSpec& spec, const Parts& p, uint16_t grease_ext, uint16_t grease_ext2,
            uint16_t grease_version) {
  auto& ext = spec.extensions;
  ext.push_back({grease_ext, {}});
  if (!p.server_name.empty()) ext.push_back({kServerName, ServerNameBody(p.server_name)});
  ext.push_back({kExtendedMasterSecret, {}});
  ext.push_back({kRenegotiationInfo, Bytes({0})});
  ext.push_back({kSupportedGroups, U16ListBody(2, Joined({p.grease_group}, p.groups))});
  ext.push_back({kEcPointFormats, Bytes({1, 0})});
  ext.push_back({kAlpn, AlpnBody(p.alpn)});
  ext.push_back({kStatusRequest, Bytes({1, 0, 0, 0, 0})});
  ext.push_back({kSignatureAlgorithms, U16ListBody(2, kSafariSchemes)});
  ext.push_back({kSignedCertificateTimestamp, {}});
  ext.push_back({kKeyShare, KeyShareBody(p.shares)});
  ext.push_back({kPskKeyExchangeModes, Bytes({1, 1})});
  ext.push_back({kSupportedVersions,
                 U16ListBody(1, {grease_version, kTls13, kTls12, 0x0302, 0x0301})});
  ext.push_back({kCompressCertificate, CompressBody({kZlib})});
  ext.push_back({grease_ext2, Bytes({0})});
  Pad(spec);
}

}  // namespace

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
  return base::Errorf("unknown fingerprint {} (known: chrome, firefox, safari, random, edge, "
                      "android, 360, qq, ios, randomized)",
                      base::QuoteAbbreviated(fingerprint));
}

HelloShape PickBrowser() {
  static constexpr HelloShape kBrowsers[] = {HelloShape::kChrome, HelloShape::kFirefox,
                                             HelloShape::kSafari};
  return kBrowsers[uint8_t(base::RandomBytes(1)[0]) % 3];
}

base::Result<HelloOffer> MakeOffer(HelloShape shape, const std::string& server_name,
                                   const std::vector<std::string>& alpn_given, bool hybrid) {
  if (shape == HelloShape::kRandom) shape = PickBrowser();
  std::string seed = base::RandomBytes(sizeof(uint32_t) * 8);
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937 rng(seq);
  HelloOffer offer;
  offer.spec.random = base::RandomBytes(32);
  offer.spec.session_id = base::RandomBytes(32);
  bool browser = shape != HelloShape::kPlain;
  offer.alpn = alpn_given;
  if (browser && offer.alpn.empty()) offer.alpn = {"h2", "http/1.1"};

  // Distinct GREASE values for the suites, the first extension, the group, the version and
  // the last extension.
  std::vector<uint16_t> grease;
  while (grease.size() < 5) {
    uint16_t g = Grease(rng);
    if (std::find(grease.begin(), grease.end(), g) == grease.end()) grease.push_back(g);
  }
  // The browsers lead with the hybrid and keep a plain X25519 share for servers without it
  // (REALITY's proof rides on that plain share); Firefox adds P-256.
  offer.groups = ShapeGroups(shape);
  if (!hybrid) std::erase(offer.groups, kX25519MlKem768);
  std::vector<uint16_t> share_groups = {kX25519};
  if (offer.groups.front() == kX25519MlKem768) {
    share_groups.insert(share_groups.begin(), kX25519MlKem768);
  }
  if (shape == HelloShape::kFirefox) share_groups.push_back(kSecp256r1);
  std::vector<KeyShareEntry> entries;
  bool greased = shape == HelloShape::kChrome || shape == HelloShape::kSafari;
  if (greased) entries.push_back({grease[2], std::string(1, '\0')});
  for (uint16_t g : share_groups) {
    OMBRIX_ASSIGN_OR_RETURN(KeyShare share, KeyShare::Generate(g));
    entries.push_back({share.group(), share.public_key()});
    offer.shares.push_back(std::move(share));
  }
  Parts parts{server_name, offer.alpn, entries, offer.groups, grease[2]};
  switch (shape) {
    case HelloShape::kChrome:
      offer.spec.cipher_suites = WithGrease(kChromeSuites, grease[0]);
      Chrome(offer.spec, parts, rng, grease[1], grease[4], grease[3]);
      break;
    case HelloShape::kFirefox:
      offer.spec.cipher_suites = kFirefoxSuites;
      Firefox(offer.spec, parts);
      break;
    case HelloShape::kSafari:
      offer.spec.cipher_suites = WithGrease(kSafariSuites, grease[0]);
      Safari(offer.spec, parts, grease[1], grease[4], grease[3]);
      break;
    case HelloShape::kPlain:
    case HelloShape::kRandom: {
      offer.spec.cipher_suites = kPlainSuites;
      auto& ext = offer.spec.extensions;
      if (!server_name.empty()) ext.push_back({kServerName, ServerNameBody(server_name)});
      ext.push_back({kSupportedGroups, U16ListBody(2, offer.groups)});
      ext.push_back({kSignatureAlgorithms, U16ListBody(2, kPlainSchemes)});
      if (!offer.alpn.empty()) ext.push_back({kAlpn, AlpnBody(offer.alpn)});
      ext.push_back({kSupportedVersions, U16ListBody(1, {kTls13, kTls12})});
      ext.push_back({kPskKeyExchangeModes, Bytes({1, 1})});
      ext.push_back({kKeyShare, KeyShareBody(entries)});
      break;
    }
  }
  return offer;
}

}  // namespace ombrix::core::tls13
