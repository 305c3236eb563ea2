#include "core/sniff.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/ip_matcher.h"

namespace ombrix::core {

namespace {

constexpr size_t kMaxHello = 64 * 1024;

SniffResult Need() { return {SniffStatus::kNeedMore, {}}; }
SniffResult Not() { return {SniffStatus::kNotThis, {}}; }
SniffResult Found(std::string_view host) {
  std::string name = SniffedName(host);
  if (name.empty()) return Not();
  return {SniffStatus::kFound, std::move(name)};
}

uint32_t Be(std::string_view s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

// A bounds-checked reader of a byte run.
struct Reader {
  std::string_view s;
  size_t at = 0;
  bool ok = true;
  uint32_t Int(size_t n) {
    if (!ok || s.size() - at < n) {
      ok = false;
      return 0;
    }
    uint32_t v = Be(s, at, n);
    at += n;
    return v;
  }
  std::string_view Take(size_t n) {
    if (!ok || s.size() - at < n) {
      ok = false;
      return {};
    }
    auto v = s.substr(at, n);
    at += n;
    return v;
  }
};

bool IsToken(char c) {
  return (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string SniffedName(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return {};
  std::string out;
  out.reserve(host.size());
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return {};
    out += c;
  }
  IpAddr ip;
  if (IpAddr::Parse(out, ip)) return {};
  return out;
}

SniffResult SniffHttp(std::string_view data) {
  // The method: upper-case letters up to a space, as every HTTP/1 method is.
  size_t i = 0;
  while (i < data.size() && i < 16 && IsToken(data[i])) ++i;
  if (i == data.size()) return i < 16 ? Need() : Not();
  if (i == 0 || data[i] != ' ') return Not();
  size_t line_end = data.find("\r\n");
  if (line_end == std::string_view::npos) return data.size() < 8192 ? Need() : Not();
  std::string_view line = data.substr(0, line_end);
  if (line.find(" HTTP/1.") == std::string_view::npos) return Not();
  size_t at = line_end + 2;
  for (;;) {
    size_t end = data.find("\r\n", at);
    if (end == std::string_view::npos) return data.size() < 16384 ? Need() : Not();
    std::string_view header = data.substr(at, end - at);
    if (header.empty()) return Not();  // the head ended without a Host
    size_t colon = header.find(':');
    if (colon == 4) {
      std::string name(header.substr(0, 4));
      for (char& c : name) c = char(std::tolower(uint8_t(c)));
      if (name == "host") {
        std::string_view value = header.substr(5);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (!value.empty() && value.front() == '[') return Not();  // an IPv6 literal
        size_t port = value.rfind(':');
        if (port != std::string_view::npos) value = value.substr(0, port);
        return Found(value);
      }
    }
    at = end + 2;
  }
}

SniffResult SniffClientHello(std::string_view message) {
  if (message.empty()) return Need();
  Reader r{message};
  if (r.Int(1) != 1) return Not();  // ClientHello
  size_t len = r.Int(3);
  if (!r.ok) return Need();
  if (len > kMaxHello) return Not();
  if (message.size() - r.at < len) return Need();
  Reader h{message.substr(r.at, len)};
  h.Take(2 + 32);            // legacy_version, random
  h.Take(h.Int(1));          // legacy_session_id
  h.Take(h.Int(2));          // cipher_suites
  h.Take(h.Int(1));          // legacy_compression_methods
  size_t ext_len = h.Int(2);
  if (!h.ok) return Not();
  Reader ext{h.Take(ext_len)};
  if (!h.ok) return Not();
  while (ext.ok && ext.at < ext.s.size()) {
    uint32_t type = ext.Int(2);
    Reader body{ext.Take(ext.Int(2))};
    if (!ext.ok) return Not();
    if (type != 0) continue;  // server_name (RFC 6066 section 3)
    Reader list{body.Take(body.Int(2))};
    while (list.ok && list.at < list.s.size()) {
      uint32_t name_type = list.Int(1);
      std::string_view name = list.Take(list.Int(2));
      if (list.ok && name_type == 0) return Found(name);
    }
    return Not();
  }
  return Not();
}

SniffResult SniffTls(std::string_view data) {
  // Handshake records (type 22) from the start; their fragments joined form the message.
  std::string message;
  size_t at = 0;
  while (at < data.size()) {
    if (uint8_t(data[at]) != 22) return Not();
    if (data.size() - at < 5) return Need();
    if (data[at + 1] != 3) return Not();
    size_t len = Be(data, at + 3, 2);
    if (len == 0 || len > 16384 + 256) return Not();
    size_t body = std::min(len, data.size() - at - 5);
    message.append(data.substr(at + 5, body));
    if (body < len) break;
    at += 5 + len;
    auto r = SniffClientHello(message);
    if (r.status != SniffStatus::kNeedMore) return r;
  }
  if (data.empty()) return Need();
  auto r = SniffClientHello(message);
  return r.status == SniffStatus::kNeedMore && data.size() > kMaxHello ? Not() : r;
}

namespace {

constexpr uint32_t kQuicV1 = 1;
constexpr uint32_t kQuicV2 = 0x6b3343cf;
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
constexpr size_t kMaxQuicPackets = 8;

struct KdfDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool Hkdf(int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt_or_info,
          uint8_t* out, size_t out_len) {
  std::unique_ptr<EVP_PKEY_CTX, KdfDeleter> c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!c || EVP_PKEY_derive_init(c.get()) <= 0) return false;
  if (EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha256()) <= 0) return false;
  if (EVP_PKEY_CTX_set_hkdf_mode(c.get(), mode) <= 0) return false;
  if (EVP_PKEY_CTX_set1_hkdf_key(c.get(), key.data(), int(key.size())) <= 0) return false;
  if (mode == EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) {
    if (EVP_PKEY_CTX_set1_hkdf_salt(c.get(), salt_or_info.data(), int(salt_or_info.size())) <= 0)
      return false;
  } else if (EVP_PKEY_CTX_add1_hkdf_info(c.get(), salt_or_info.data(), int(salt_or_info.size())) <=
             0) {
    return false;
  }
  size_t len = out_len;
  return EVP_PKEY_derive(c.get(), out, &len) > 0 && len == out_len;
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) with an empty context.
bool ExpandLabel(std::span<const uint8_t> secret, std::string_view label, uint8_t* out,
                 size_t len) {
  std::string info;
  info += char(len >> 8);
  info += char(len);
  info += char(6 + label.size());
  info += "tls13 ";
  info += label;
  info += char(0);
  return Hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, secret,
              {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, out, len);
}

struct InitialKeys {
  uint8_t key[16], iv[12], hp[16];
};

bool DeriveKeys(uint32_t version, std::span<const uint8_t> dcid, InitialKeys& k) {
  bool v2 = version == kQuicV2;
  uint8_t initial[32], client[32];
  std::span<const uint8_t> salt = v2 ? std::span<const uint8_t>(kSaltV2) : kSaltV1;
  if (!Hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, dcid, salt, initial, 32)) return false;
  if (!ExpandLabel(initial, "client in", client, 32)) return false;
  return ExpandLabel(client, v2 ? "quicv2 key" : "quic key", k.key, 16) &&
         ExpandLabel(client, v2 ? "quicv2 iv" : "quic iv", k.iv, 12) &&
         ExpandLabel(client, v2 ? "quicv2 hp" : "quic hp", k.hp, 16);
}

bool Varint(std::span<const uint8_t> s, size_t& at, uint64_t& v) {
  if (at >= s.size()) return false;
  size_t n = size_t(1) << (s[at] >> 6);
  if (s.size() - at < n) return false;
  v = s[at] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | s[at + i];
  at += n;
  return true;
}

bool AesEcb(const uint8_t* key, const uint8_t* in, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> c(EVP_CIPHER_CTX_new());
  int n = 0;
  return c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) > 0 &&
         EVP_CIPHER_CTX_set_padding(c.get(), 0) > 0 &&
         EVP_EncryptUpdate(c.get(), out, &n, in, 16) > 0 && n == 16;
}

bool AesGcmOpen(const InitialKeys& k, const uint8_t* nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> sealed, std::string& plain) {
  if (sealed.size() < 16) return false;
  size_t n = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, k.key, nonce) <= 0) return false;
  int len = 0;
  if (EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), int(aad.size())) <= 0) return false;
  plain.resize(n);
  if (EVP_DecryptUpdate(c.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, sealed.data(),
                        int(n)) <= 0) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<uint8_t*>(sealed.data() + n)) <= 0) {
    return false;
  }
  int fin = 0;
  return EVP_DecryptFinal_ex(c.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &fin) > 0;
}

}  // namespace

// One long-header packet at the start of `s`; `used` gets its length so that coalesced
// packets can follow. False when it is not a readable Initial.
bool QuicSniffer::AddPacket(std::span<const uint8_t> s, size_t& used) {
  if (s.size() < 7 || (s[0] & 0xc0) != 0xc0) return false;
  uint32_t version = uint32_t(s[1]) << 24 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 8 | s[4];
  if (version != kQuicV1 && version != kQuicV2) return false;
  uint8_t type = (s[0] >> 4) & 3;
  size_t at = 5;
  size_t dcid_len = s[at++];
  if (dcid_len > 20 || s.size() - at < dcid_len + 1) return false;
  std::span<const uint8_t> dcid = s.subspan(at, dcid_len);
  at += dcid_len;
  size_t scid_len = s[at++];
  if (scid_len > 20 || s.size() - at < scid_len) return false;
  at += scid_len;
  uint64_t token_len = 0, length = 0;
  bool initial = version == kQuicV1 ? type == 0 : type == 1;
  if (initial) {
    if (!Varint(s, at, token_len) || s.size() - at < token_len) return false;
    at += size_t(token_len);
  }
  if (!Varint(s, at, length) || s.size() - at < length) return false;
  used = at + size_t(length);
  if (!initial) return true;  // 0-RTT or Handshake coalesced behind: nothing to read
  size_t pn_at = at;
  if (length < 20) return false;  // a packet number and a header-protection sample at least
  InitialKeys k;
  if (!DeriveKeys(version, dcid, k)) return false;
  uint8_t mask[16];
  if (!AesEcb(k.hp, s.data() + pn_at + 4, mask)) return false;
  std::string header(reinterpret_cast<const char*>(s.data()), pn_at + 4);
  header[0] = char(uint8_t(header[0]) ^ (mask[0] & 0x0f));
  size_t pn_len = (uint8_t(header[0]) & 3) + 1;
  header.resize(pn_at + pn_len);
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_len; ++i) {
    header[pn_at + i] = char(uint8_t(header[pn_at + i]) ^ mask[1 + i]);
    pn = pn << 8 | uint8_t(header[pn_at + i]);
  }
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv, 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  std::string plain;
  auto sealed = s.subspan(pn_at + pn_len, size_t(length) - pn_len);
  if (!AesGcmOpen(k, nonce, {reinterpret_cast<const uint8_t*>(header.data()), header.size()},
                  sealed, plain)) {
    return false;
  }
  std::span<const uint8_t> f(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  size_t p = 0;
  while (p < f.size()) {
    uint64_t frame = 0;
    if (!Varint(f, p, frame)) return false;
    if (frame == 0x00 || frame == 0x01) continue;  // PADDING, PING
    if (frame == 0x02 || frame == 0x03) {           // ACK
      uint64_t largest, delay, count, first, v;
      if (!Varint(f, p, largest) || !Varint(f, p, delay) || !Varint(f, p, count) ||
          !Varint(f, p, first)) {
        return false;
      }
      for (uint64_t i = 0; i < count * 2; ++i) {
        if (!Varint(f, p, v)) return false;
      }
      if (frame == 0x03) {
        for (int i = 0; i < 3; ++i) {
          if (!Varint(f, p, v)) return false;
        }
      }
      continue;
    }
    if (frame != 0x06) break;  // anything else ends what we read
    uint64_t offset = 0, len = 0;
    if (!Varint(f, p, offset) || !Varint(f, p, len) || f.size() - p < len) return false;
    if (offset + len > kMaxHello) return false;
    crypto_.emplace(offset, std::string(reinterpret_cast<const char*>(f.data() + p), size_t(len)));
    p += size_t(len);
  }
  return true;
}

SniffResult QuicSniffer::Feed(std::span<const uint8_t> datagram) {
  if (++packets_ > kMaxQuicPackets) return Not();
  size_t at = 0;
  bool any = false;
  while (at < datagram.size()) {
    size_t used = 0;
    if (!AddPacket(datagram.subspan(at), used)) break;
    any = true;
    at += used;
  }
  if (!any) return Not();
  // The contiguous run of CRYPTO data from offset 0.
  std::string hello;
  for (const auto& [offset, data] : crypto_) {
    if (offset > hello.size()) break;
    if (offset + data.size() > hello.size()) hello.append(data, hello.size() - size_t(offset));
  }
  if (hello.empty()) return Need();
  return SniffClientHello(hello);
}

}  // namespace ombrix::core
