#include "core/vmess.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/crc.hpp>
#include <chrono>
#include <cstring>

#include "base/crypto.h"

namespace ombrix::core {

namespace {

constexpr size_t kBlock = 64;  // SHA-256's block, and so every HMAC level's

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The hash of level `level` over `message`: level 0 is HMAC-SHA-256 keyed by the protocol's
// text; each further level is HMAC, keyed by its path element, over the level below.
std::string Level(const std::string_view* path, size_t level, std::string_view message) {
  if (level == 0) return HmacSha256("VMess AEAD KDF", message);
  std::string key(path[level - 1]);
  if (key.size() > kBlock) key = Level(path, level - 1, key);
  key.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = char(key[i] ^ 0x36);
    outer[i] = char(key[i] ^ 0x5c);
  }
  inner.append(message);
  outer.append(Level(path, level - 1, inner));
  return Level(path, level - 1, outer);
}

void PutBig(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char(v >> (8 * i)));
}

uint32_t Fnv1a(std::string_view data) {
  uint32_t h = 0x811c9dc5;
  for (char c : data) {
    h ^= uint8_t(c);
    h *= 0x01000193;
  }
  return h;
}

std::string AesEcbBlock(std::string_view key, std::string_view block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(32, '\0');
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(block.data()), int(block.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

Aead HeaderAead(const std::string& key) {
  // A 16-byte key always makes an AES-128-GCM.
  return std::move(*Aead::New(AeadKind::kAes128Gcm, key.substr(0, 16)));
}

std::string Seal(Aead& aead, std::string_view nonce, std::string_view plain, std::string_view aad) {
  std::string out(plain.size() + kAeadTag, '\0');
  aead.Seal(AsBytes(nonce.substr(0, 12)), AsBytes(plain), AsBytes(aad),
            reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::optional<std::string> Open(Aead& aead, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < kAeadTag) return std::nullopt;
  std::string out(sealed.size() - kAeadTag, '\0');
  if (!aead.Open(AsBytes(nonce.substr(0, 12)), AsBytes(sealed), {},
                 reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  return out;
}

uint8_t SecurityByte(VmessSecurity s) {
  switch (s) {
    case VmessSecurity::kAes128Gcm:
      return 3;
    case VmessSecurity::kChacha20Poly1305:
      return 4;
    case VmessSecurity::kNone:
    case VmessSecurity::kZero:
      break;
  }
  return 5;
}

bool IsSealed(VmessSecurity s) {
  return s == VmessSecurity::kAes128Gcm || s == VmessSecurity::kChacha20Poly1305;
}

std::optional<Aead> BodyAead(VmessSecurity s, const std::string& key) {
  if (s == VmessSecurity::kAes128Gcm) return std::move(*Aead::New(AeadKind::kAes128Gcm, key));
  if (s == VmessSecurity::kChacha20Poly1305) {
    return std::move(*Aead::New(AeadKind::kChacha20Poly1305, VmessChachaKey(key)));
  }
  return std::nullopt;
}

std::string ChunkNonce(uint16_t count, const std::string& iv) {
  std::string nonce;
  PutBig(nonce, count, 2);
  nonce.append(iv, 2, 10);
  return nonce;
}

constexpr uint8_t kChunkStream = 0x01;
constexpr uint8_t kChunkMasking = 0x04;
constexpr uint8_t kGlobalPadding = 0x08;

}  // namespace

std::string VmessCmdKey(std::string_view uuid) {
  std::string input(uuid);
  input.append("c48619fe-8f02-49e0-b9e9-edf763e17e21");
  return base::Md5(input);
}

std::string VmessKdf(std::string_view message, std::initializer_list<std::string_view> path) {
  return Level(path.begin(), path.size(), message);
}

std::string VmessChachaKey(std::string_view key) {
  std::string first = base::Md5(key);
  return first + base::Md5(first);
}

VmessSession VmessSession::New(VmessSecurity security, ProxyCommand command, Target target) {
  VmessSession s;
  s.key = base::RandomBytes(16);
  s.iv = base::RandomBytes(16);
  s.response_auth = uint8_t(base::RandomBytes(1)[0]);
  s.security = security;
  s.command = command;
  s.target = std::move(target);
  return s;
}

std::string VmessSession::ResponseKey() const { return base::Sha256(key).substr(0, 16); }
std::string VmessSession::ResponseIv() const { return base::Sha256(iv).substr(0, 16); }

uint8_t VmessSession::Options() const {
  if (security == VmessSecurity::kZero) return 0;
  return IsSealed(security) ? kChunkStream | kChunkMasking | kGlobalPadding
                            : kChunkStream | kChunkMasking;
}

base::Result<std::string> SealVmessRequest(std::string_view cmd_key, const VmessSession& s,
                                           int64_t unix_time) {
  std::string command;
  command.push_back(1);  // version
  command.append(s.iv);
  command.append(s.key);
  command.push_back(char(s.response_auth));
  command.push_back(char(s.Options()));
  uint8_t padding = uint8_t(uint8_t(base::RandomBytes(1)[0]) % 16);
  command.push_back(char(padding << 4 | SecurityByte(s.security)));
  command.push_back(0);
  command.push_back(char(s.command));
  OMBRIX_RETURN_IF_ERROR(AppendPortThenAddress(s.target, command));
  command.append(base::RandomBytes(padding));
  PutBig(command, Fnv1a(command), 4);

  std::string plain_id;
  PutBig(plain_id, uint64_t(unix_time), 8);
  plain_id.append(base::RandomBytes(4));
  boost::crc_32_type crc;
  crc.process_bytes(plain_id.data(), plain_id.size());
  PutBig(plain_id, crc.checksum(), 4);
  std::string auth_id =
      AesEcbBlock(VmessKdf(cmd_key, {"AES Auth ID Encryption"}).substr(0, 16), plain_id);
  std::string nonce = base::RandomBytes(8);

  std::string length;
  PutBig(length, command.size(), 2);
  Aead length_aead = HeaderAead(VmessKdf(cmd_key, {"VMess Header AEAD Key_Length", auth_id, nonce}));
  Aead header_aead = HeaderAead(VmessKdf(cmd_key, {"VMess Header AEAD Key", auth_id, nonce}));
  std::string out = auth_id;
  out += Seal(length_aead, VmessKdf(cmd_key, {"VMess Header AEAD Nonce_Length", auth_id, nonce}),
              length, auth_id);
  out += nonce;
  out += Seal(header_aead, VmessKdf(cmd_key, {"VMess Header AEAD Nonce", auth_id, nonce}), command,
              auth_id);
  return out;
}

base::Result<std::optional<size_t>> OpenVmessResponse(const VmessSession& s,
                                                      std::span<const char> in) {
  constexpr size_t kSealedLength = 2 + kAeadTag;
  if (in.size() < kSealedLength) return std::optional<size_t>();
  std::string key = s.ResponseKey(), iv = s.ResponseIv();
  Aead length_aead = HeaderAead(VmessKdf(key, {"AEAD Resp Header Len Key"}));
  auto length = Open(length_aead, VmessKdf(iv, {"AEAD Resp Header Len IV"}),
                     std::string_view(in.data(), kSealedLength));
  if (!length.has_value()) return base::Error::New("the response does not open (wrong id?)");
  size_t size = size_t(uint8_t((*length)[0])) << 8 | uint8_t((*length)[1]);
  if (in.size() < kSealedLength + size + kAeadTag) return std::optional<size_t>();
  Aead header_aead = HeaderAead(VmessKdf(key, {"AEAD Resp Header Key"}));
  auto header = Open(header_aead, VmessKdf(iv, {"AEAD Resp Header IV"}),
                     std::string_view(in.data() + kSealedLength, size + kAeadTag));
  if (!header.has_value()) return base::Error::New("the response head does not open");
  if (header->size() < 4 || uint8_t((*header)[0]) != s.response_auth) {
    return base::Error::New("the response answers another request");
  }
  return std::optional<size_t>(kSealedLength + size + kAeadTag);
}

uint16_t VmessShake::Next() {
  if (used_ + 2 > out_.size()) {
    // OpenSSL 3.0 squeezes once: draw a longer output, of which the old one is the prefix.
    out_.resize(std::max<size_t>(256, out_.size() * 2));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, iv_.data(), iv_.size());
    EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out_.data()), out_.size());
    EVP_MD_CTX_free(ctx);
  }
  uint16_t v = uint16_t(uint8_t(out_[used_]) << 8 | uint8_t(out_[used_ + 1]));
  used_ += 2;
  return v;
}

VmessBody::VmessBody(const VmessSession& s, const std::string& key, std::string body_iv)
    : security(s.security),
      masking(s.Options() & kChunkMasking),
      padding(s.Options() & kGlobalPadding),
      iv(body_iv),
      aead(BodyAead(s.security, key)),
      shake(std::move(body_iv)) {}

std::pair<size_t, uint16_t> VmessBody::NextPaddingAndMask() {
  size_t pad = padding ? shake.Next() % 64 : 0;
  uint16_t mask = masking ? shake.Next() : 0;
  return {pad, mask};
}

std::string VmessBody::NextNonce() { return ChunkNonce(count++, iv); }

VmessChunkWriter::VmessChunkWriter(const VmessSession& s, std::string key, std::string iv)
    : body_(s, key, std::move(iv)) {}

void VmessChunkWriter::Append(std::span<const char> plain, std::string& out) {
  if (body_.security == VmessSecurity::kZero) {
    out.append(plain.data(), plain.size());
    return;
  }
  while (!plain.empty()) {
    size_t n = std::min(plain.size(), kVmessChunk);
    AppendChunk(plain.first(n), out);
    plain = plain.subspan(n);
  }
}

void VmessChunkWriter::AppendEnd(std::string& out) {
  if (body_.security != VmessSecurity::kZero) AppendChunk({}, out);
}

base::Error VmessChunkWriter::AppendPacket(std::span<const char> datagram, std::string& out) {
  if (body_.security == VmessSecurity::kZero) return base::Error::New("security zero carries no UDP");
  if (datagram.size() + kAeadTag + 64 > 0xffff) {
    return base::Errorf("datagram of {} bytes is too large", datagram.size());
  }
  AppendChunk(datagram, out);
  return {};
}

void VmessChunkWriter::AppendChunk(std::span<const char> plain, std::string& out) {
  auto [padding, mask] = body_.NextPaddingAndMask();
  size_t size = plain.size() + (body_.aead ? kAeadTag : 0) + padding;
  PutBig(out, uint16_t(size) ^ mask, 2);
  size_t at = out.size();
  std::string nonce = body_.NextNonce();
  if (body_.aead) {
    out.resize(at + plain.size() + kAeadTag);
    body_.aead->Seal(AsBytes(nonce), AsBytes(std::string_view(plain.data(), plain.size())), {},
                     reinterpret_cast<uint8_t*>(out.data() + at));
  } else {
    out.append(plain.data(), plain.size());
  }
  out.append(base::RandomBytes(padding));
}

VmessChunkReader::VmessChunkReader(const VmessSession& s, std::string key, std::string iv)
    : body_(s, key, std::move(iv)) {}

void VmessChunkReader::Push(std::span<const char> in) {
  if (start_ > 0 && start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  } else if (start_ >= 64 * 1024) {
    pending_.erase(0, start_);
    start_ = 0;
  }
  pending_.append(in.data(), in.size());
}

base::Result<std::optional<std::string>> VmessChunkReader::Next() {
  if (ended_) return std::optional<std::string>();
  size_t avail = pending_.size() - start_;
  if (body_.security == VmessSecurity::kZero) {
    if (avail == 0) return std::optional<std::string>();
    std::string all = pending_.substr(start_);
    start_ = pending_.size();
    return std::optional<std::string>(std::move(all));
  }
  if (!current_.has_value()) {
    if (avail < 2) return std::optional<std::string>();
    auto [padding, mask] = body_.NextPaddingAndMask();
    size_t size = size_t(
        uint16_t((uint8_t(pending_[start_]) << 8 | uint8_t(pending_[start_ + 1])) ^ mask));
    size_t overhead = padding + (body_.aead ? kAeadTag : 0);
    if (size < overhead) return base::Errorf("invalid chunk length {}", size);
    current_.emplace(size, padding);
    start_ += 2;
    avail -= 2;
  }
  auto [size, padding] = *current_;
  if (avail < size) return std::optional<std::string>();
  std::string_view sealed(pending_.data() + start_, size - padding);
  std::string plain;
  std::string nonce = body_.NextNonce();
  if (body_.aead) {
    plain.resize(sealed.size() - kAeadTag);
    if (!body_.aead->Open(AsBytes(nonce), AsBytes(sealed), {},
                          reinterpret_cast<uint8_t*>(plain.data()))) {
      return base::Error::New("a chunk did not decrypt");
    }
  } else {
    plain.assign(sealed);
  }
  start_ += size;
  current_.reset();
  if (plain.empty()) ended_ = true;
  return std::optional<std::string>(std::move(plain));
}

}  // namespace ombrix::core
