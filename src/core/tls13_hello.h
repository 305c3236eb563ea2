// The TLS 1.3 handshake messages a client writes and reads (RFC 8446, 4): the ClientHello
// made from a list of extensions in the order given, and parsers for what the server sends.
// The parsers take bytes only, so they can be driven by a fuzzer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::core::tls13 {

enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

enum ExtensionType : uint16_t {
  kServerName = 0,
  kStatusRequest = 5,
  kSupportedGroups = 10,
  kEcPointFormats = 11,
  kSignatureAlgorithms = 13,
  kAlpn = 16,
  kSignedCertificateTimestamp = 18,
  kPadding = 21,
  kExtendedMasterSecret = 23,
  kCompressCertificate = 27,
  kRecordSizeLimit = 28,
  kDelegatedCredentials = 34,
  kSessionTicket = 35,
  kPreSharedKey = 41,
  kEarlyData = 42,
  kSupportedVersions = 43,
  kCookie = 44,
  kPskKeyExchangeModes = 45,
  kKeyShare = 51,
  kApplicationSettings = 17513,
  kRenegotiationInfo = 0xff01,
};

inline constexpr uint16_t kTls12 = 0x0303;
inline constexpr uint16_t kTls13 = 0x0304;
// The largest handshake message taken from a server (a long certificate chain fits).
inline constexpr size_t kMaxHandshakeMessage = 256 * 1024;

struct Extension {
  uint16_t type;
  std::string body;
};

struct ClientHelloSpec {
  std::string random;      // 32 bytes
  std::string session_id;  // up to 32 bytes
  std::vector<uint16_t> cipher_suites;
  std::vector<Extension> extensions;  // in the order sent
};

// The whole handshake message, its 4-byte header first.
std::string EncodeClientHello(const ClientHelloSpec& spec);
// Where the session id's bytes lie in EncodeClientHello's result.
inline constexpr size_t kClientHelloSessionIdOffset = 4 + 2 + 32 + 1;

// Bodies of the extensions a client sends.
std::string ServerNameBody(std::string_view host);
std::string U16ListBody(int length_width, const std::vector<uint16_t>& values);
std::string AlpnBody(const std::vector<std::string>& protocols);
struct KeyShareEntry {
  uint16_t group;
  std::string key_exchange;
};
std::string KeyShareBody(const std::vector<KeyShareEntry>& shares);
std::string CookieBody(std::string_view cookie);

// A handshake message with its header.
std::string HandshakeMessage(uint8_t type, std::string_view body);

struct HandshakeFrame {
  uint8_t type;
  std::string_view body;
  size_t size;  // header included
};
// The first whole handshake message in `in`, nothing while it is incomplete.
base::Result<std::optional<HandshakeFrame>> CutHandshake(std::string_view in);

struct ServerHello {
  bool retry = false;  // a HelloRetryRequest
  std::string random;
  std::string session_id;
  uint16_t cipher_suite = 0;
  uint16_t version = 0;  // supported_versions, else legacy_version
  uint16_t group = 0;    // of the key share (the group asked for, in a retry)
  std::string key_exchange;
  std::string cookie;  // a retry's
};
base::Result<ServerHello> ParseServerHello(std::string_view body);

struct EncryptedExtensions {
  std::string alpn;  // empty when the server picked none
};
base::Result<EncryptedExtensions> ParseEncryptedExtensions(std::string_view body);

// The DER certificates of a Certificate message, the server's own first.
base::Result<std::vector<std::string>> ParseCertificate(std::string_view body);

struct CertificateVerify {
  uint16_t scheme;
  std::string signature;
};
base::Result<CertificateVerify> ParseCertificateVerify(std::string_view body);

struct CompressedCertificate {
  uint16_t algorithm;
  uint32_t length;  // uncompressed
  std::string_view compressed;
};
base::Result<CompressedCertificate> ParseCompressedCertificate(std::string_view body);

// A KeyUpdate's request_update flag.
base::Result<bool> ParseKeyUpdate(std::string_view body);

}  // namespace ombrix::core::tls13
