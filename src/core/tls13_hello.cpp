#include "core/tls13_hello.h"

#include <set>

#include "core/tls13_wire.h"

namespace ombrix::core::tls13 {

namespace {

// The random of a ServerHello that is a HelloRetryRequest: SHA-256 of "HelloRetryRequest".
constexpr unsigned char kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

base::Error Malformed(std::string_view what) {
  return base::Errorf("the server sent a malformed {} (decode_error)", what);
}

// Calls `each(type, body)` for every extension in a vector; a repeated type fails.
template <class Each>
base::Error ForEachExtension(std::string_view block, std::string_view what, Each each) {
  WireReader r(block);
  std::set<uint16_t> seen;
  while (!r.empty()) {
    uint16_t type = 0;
    std::string_view body;
    if (!r.U16(type) || !r.Vector(2, body)) return Malformed(what);
    if (!seen.insert(type).second) {
      return base::Errorf("the server repeated extension {} in its {}", type, what);
    }
    OMBRIX_RETURN_IF_ERROR(each(type, body));
  }
  return base::Error();
}

}  // namespace

std::string EncodeClientHello(const ClientHelloSpec& spec) {
  std::string body;
  PutU16(body, kTls12);
  body.append(spec.random);
  PutVector(body, 1, spec.session_id);
  std::string suites;
  for (uint16_t s : spec.cipher_suites) PutU16(suites, s);
  PutVector(body, 2, suites);
  PutVector(body, 1, std::string(1, '\0'));
  std::string extensions;
  for (const auto& e : spec.extensions) {
    PutU16(extensions, e.type);
    PutVector(extensions, 2, e.body);
  }
  PutVector(body, 2, extensions);
  return HandshakeMessage(kClientHello, body);
}

std::string ServerNameBody(std::string_view host) {
  std::string entry;
  PutU8(entry, 0);  // host_name
  PutVector(entry, 2, host);
  std::string out;
  PutVector(out, 2, entry);
  return out;
}

std::string U16ListBody(int length_width, const std::vector<uint16_t>& values) {
  std::string list;
  for (uint16_t v : values) PutU16(list, v);
  std::string out;
  PutVector(out, length_width, list);
  return out;
}

std::string AlpnBody(const std::vector<std::string>& protocols) {
  std::string list;
  for (const auto& p : protocols) PutVector(list, 1, p);
  std::string out;
  PutVector(out, 2, list);
  return out;
}

std::string KeyShareBody(const std::vector<KeyShareEntry>& shares) {
  std::string list;
  for (const auto& s : shares) {
    PutU16(list, s.group);
    PutVector(list, 2, s.key_exchange);
  }
  std::string out;
  PutVector(out, 2, list);
  return out;
}

std::string CookieBody(std::string_view cookie) {
  std::string out;
  PutVector(out, 2, cookie);
  return out;
}

std::string HandshakeMessage(uint8_t type, std::string_view body) {
  std::string out;
  out.reserve(4 + body.size());
  PutU8(out, type);
  PutVector(out, 3, body);
  return out;
}

base::Result<std::optional<HandshakeFrame>> CutHandshake(std::string_view in) {
  if (in.size() < 4) return std::optional<HandshakeFrame>();
  size_t length = size_t(uint8_t(in[1])) << 16 | size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
  if (length > kMaxHandshakeMessage) {
    return base::Errorf("the server sent a handshake message of {} bytes, over the limit", length);
  }
  if (in.size() < 4 + length) return std::optional<HandshakeFrame>();
  return std::optional<HandshakeFrame>(HandshakeFrame{uint8_t(in[0]), in.substr(4, length), 4 + length});
}

base::Result<ServerHello> ParseServerHello(std::string_view body) {
  WireReader r(body);
  ServerHello hello;
  uint16_t legacy = 0;
  std::string_view random, session_id, extensions;
  uint8_t compression = 0;
  if (!r.U16(legacy) || !r.Bytes(32, random) || !r.Vector(1, session_id) ||
      !r.U16(hello.cipher_suite) || !r.U8(compression)) {
    return Malformed("ServerHello");
  }
  hello.random = random;
  hello.session_id = session_id;
  hello.retry = random == std::string_view(reinterpret_cast<const char*>(kRetryRandom), 32);
  hello.version = legacy;
  // A TLS 1.2 ServerHello may end without extensions.
  if (r.empty()) return hello;
  if (!r.Vector(2, extensions) || !r.empty()) return Malformed("ServerHello");
  if (compression != 0) return base::Error::New("the server picked compression (illegal_parameter)");
  bool has_key_share = false;
  base::Error e = ForEachExtension(extensions, "ServerHello", [&](uint16_t type,
                                                                  std::string_view ext) {
    WireReader x(ext);
    switch (type) {
      case kSupportedVersions:
        if (!x.U16(hello.version) || !x.empty()) return Malformed("supported_versions");
        break;
      case kKeyShare: {
        has_key_share = true;
        if (!x.U16(hello.group)) return Malformed("key_share");
        if (hello.retry) {
          if (!x.empty()) return Malformed("key_share");
          break;
        }
        std::string_view key;
        if (!x.Vector(2, key) || !x.empty() || key.empty()) return Malformed("key_share");
        hello.key_exchange = key;
        break;
      }
      case kCookie: {
        std::string_view cookie;
        if (!hello.retry || !x.Vector(2, cookie) || !x.empty() || cookie.empty()) {
          return Malformed("cookie");
        }
        hello.cookie = cookie;
        break;
      }
      case kPreSharedKey:
        return base::Error::New("the server picked a pre-shared key that was never offered");
      default:
        break;
    }
    return base::Error();
  });
  if (!e.ok()) return e;
  if (hello.version == kTls13 && !has_key_share && !(hello.retry && !hello.cookie.empty())) {
    return base::Error::New("the server sent no key share (missing_extension)");
  }
  return hello;
}

base::Result<EncryptedExtensions> ParseEncryptedExtensions(std::string_view body) {
  WireReader r(body);
  std::string_view extensions;
  if (!r.Vector(2, extensions) || !r.empty()) return Malformed("EncryptedExtensions");
  EncryptedExtensions out;
  base::Error e = ForEachExtension(extensions, "EncryptedExtensions", [&](uint16_t type,
                                                                          std::string_view ext) {
    if (type != kAlpn) return base::Error();
    WireReader x(ext);
    std::string_view list, name;
    if (!x.Vector(2, list) || !x.empty()) return Malformed("ALPN extension");
    WireReader l(list);
    if (!l.Vector(1, name) || !l.empty() || name.empty()) {
      return base::Error::New("the server's ALPN answer does not name exactly one protocol");
    }
    out.alpn = name;
    return base::Error();
  });
  if (!e.ok()) return e;
  return out;
}

base::Result<std::vector<std::string>> ParseCertificate(std::string_view body) {
  WireReader r(body);
  std::string_view context, list;
  if (!r.Vector(1, context) || !r.Vector(3, list) || !r.empty()) return Malformed("Certificate");
  if (!context.empty()) return base::Error::New("the server's Certificate has a request context");
  std::vector<std::string> chain;
  WireReader l(list);
  while (!l.empty()) {
    std::string_view der, extensions;
    if (!l.Vector(3, der) || !l.Vector(2, extensions) || der.empty()) {
      return Malformed("Certificate");
    }
    chain.emplace_back(der);
  }
  if (chain.empty()) return base::Error::New("the server sent no certificate");
  return chain;
}

base::Result<CertificateVerify> ParseCertificateVerify(std::string_view body) {
  WireReader r(body);
  CertificateVerify out;
  std::string_view signature;
  if (!r.U16(out.scheme) || !r.Vector(2, signature) || !r.empty() || signature.empty()) {
    return Malformed("CertificateVerify");
  }
  out.signature = signature;
  return out;
}

base::Result<CompressedCertificate> ParseCompressedCertificate(std::string_view body) {
  WireReader r(body);
  CompressedCertificate out;
  if (!r.U16(out.algorithm) || !r.U24(out.length) || !r.Vector(3, out.compressed) || !r.empty() ||
      out.length == 0) {
    return Malformed("CompressedCertificate");
  }
  if (out.length > kMaxHandshakeMessage) {
    return base::Error::New("the server's compressed certificate is too large");
  }
  return out;
}

base::Result<bool> ParseKeyUpdate(std::string_view body) {
  if (body.size() != 1 || uint8_t(body[0]) > 1) return Malformed("KeyUpdate");
  return body[0] == 1;
}

}  // namespace ombrix::core::tls13
