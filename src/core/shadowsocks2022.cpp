#include "core/shadowsocks2022.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/blake3.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "core/shadowsocks.h"
#include "core/socks_address.h"

namespace ombrix::core {

namespace {

constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
constexpr uint8_t kClientType = 0;
constexpr uint8_t kServerType = 1;
constexpr size_t kFixedRequest = 1 + 8 + 2;
constexpr size_t kSeparateHeader = 16;
constexpr size_t kXNonce = 24;

void PutBig(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char(uint8_t(v >> (8 * i))));
}

uint64_t GetBig(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t(p[i]);
  return v;
}

uint8_t* Raw(std::string& s, size_t at) { return reinterpret_cast<uint8_t*>(s.data() + at); }

Aead CipherOf(AeadKind kind, std::string_view key) {
  auto aead = Aead::New(kind, key);
  if (!aead.ok()) std::abort();  // keys are checked on load and subkeys have the right size
  return std::move(*aead);
}

AesBlock BlockCipherOf(std::string_view key) {
  auto block = AesBlock::New(key);
  if (!block.ok()) std::abort();  // 16 or 32 bytes: the AES kinds' key sizes
  return std::move(*block);
}

bool IsAes(AeadKind kind) { return kind == AeadKind::kAes128Gcm || kind == AeadKind::kAes256Gcm; }

base::Error CheckTime(uint64_t sent, int64_t now) {
  int64_t off = int64_t(sent) - now;
  if (off > kSs2022TimeWindow || off < -kSs2022TimeWindow) {
    return base::Errorf(
        "the reply's time is {} s off ours (a replay, or one of the clocks is wrong)", off);
  }
  return base::Error();
}

// The random padding of a request without payload: 1 to kSs2022MaxPadding bytes.
size_t PaddingLength() {
  std::string r = base::RandomBytes(2);
  return 1 + (uint8_t(r[0]) << 8 | uint8_t(r[1])) % kSs2022MaxPadding;
}

}  // namespace

base::Result<std::vector<std::string>> Ss2022Keys(AeadKind kind, std::string_view password) {
  size_t want = AeadKeySize(kind);
  std::vector<std::string> keys;
  size_t start = 0;
  for (;;) {
    size_t colon = password.find(':', start);
    std::string_view part = password.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto key = base::DecodeBase64(part);
    if (!key.ok() || key->size() != want) {
      return base::Errorf("password: want base64 of a {}-byte key{}", want,
                          keys.empty() && colon == std::string_view::npos ? "" : " in each part");
    }
    keys.push_back(std::move(*key));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (keys.size() > 1 && !IsAes(kind)) {
    return base::Error::New("password: identity keys (\"key:key\") need an AES method");
  }
  return keys;
}

std::string Ss2022SessionKey(std::string_view key, std::string_view salt) {
  std::string material(key);
  material.append(salt);
  return base::Blake3DeriveKey(kSessionContext, material, key.size());
}

int64_t Ss2022Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Ss2022Writer::Ss2022Writer(AeadKind kind, std::vector<std::string> keys, std::string salt)
    : kind_(kind), keys_(std::move(keys)), salt_(std::move(salt)) {
  if (salt_.empty()) salt_ = FreshSalt(AeadKeySize(kind_));
}

void Ss2022Writer::Seal(std::span<const char> plain, std::string& out) {
  size_t at = out.size();
  out.resize(at + plain.size() + kAeadTag);
  aead_->Seal(nonce_, AsBytes(std::string_view(plain.data(), plain.size())), {}, Raw(out, at));
  IncrementLittleEndian(nonce_);
}

void Ss2022Writer::AppendRequest(std::string_view address, std::span<const char> payload,
                                 std::string& out, int64_t now) {
  out += salt_;
  // One identity header for each key in front of the user's: the next key's hash, under a
  // subkey of this one.
  for (size_t i = 0; i + 1 < keys_.size(); ++i) {
    std::string material = keys_[i] + salt_;
    AesBlock block =
        BlockCipherOf(base::Blake3DeriveKey(kIdentityContext, material, keys_[i].size()));
    std::string next = base::Blake3Hash(keys_[i + 1], 16);
    size_t at = out.size();
    out.resize(at + 16);
    block.Encrypt(reinterpret_cast<const uint8_t*>(next.data()), Raw(out, at));
  }
  aead_ = CipherOf(kind_, Ss2022SessionKey(keys_.back(), salt_));
  nonce_.assign(AeadNonceSize(kind_), 0);
  // The header chunk is at most kSs2022Chunk long; payload beyond it goes into chunks.
  size_t room = kSs2022Chunk - address.size() - 2;
  std::span<const char> first = payload.first(std::min(payload.size(), room));
  size_t padding = first.empty() ? PaddingLength() : 0;
  std::string variable(address);
  PutBig(variable, padding, 2);
  variable.append(base::RandomBytes(padding));
  variable.append(first.data(), first.size());
  std::string fixed;
  fixed.push_back(char(kClientType));
  PutBig(fixed, uint64_t(now), 8);
  PutBig(fixed, variable.size(), 2);
  Seal(fixed, out);
  Seal(variable, out);
  Append(payload.subspan(first.size()), out);
}

void Ss2022Writer::Append(std::span<const char> plain, std::string& out) {
  while (!plain.empty()) {
    size_t n = std::min(plain.size(), kSs2022Chunk);
    const char length[2] = {char(n >> 8), char(n)};
    Seal(std::span<const char>(length, 2), out);
    Seal(plain.first(n), out);
    plain = plain.subspan(n);
  }
}

base::Result<std::optional<std::string_view>> Ss2022Reader::Next(int64_t now) {
  using Chunk = std::optional<std::string_view>;
  size_t salt_size = AeadKeySize(kind_);
  for (;;) {
    size_t avail = pending_.size();
    char* at = pending_.data();
    auto* bytes = reinterpret_cast<uint8_t*>(at);
    if (!header_done_) {
      size_t fixed = 1 + 8 + salt_size + 2;
      if (avail < salt_size + fixed + kAeadTag) return Chunk();
      aead_ = CipherOf(kind_, Ss2022SessionKey(key_, std::string_view(at, salt_size)));
      nonce_.assign(AeadNonceSize(kind_), 0);
      uint8_t* header = bytes + salt_size;
      if (!aead_->Open(nonce_, Bytes(header, fixed + kAeadTag), {}, header)) {
        return base::Error::New("the reply did not decrypt (wrong key or method?)");
      }
      IncrementLittleEndian(nonce_);
      const char* h = at + salt_size;
      if (uint8_t(h[0]) != kServerType) {
        return base::Errorf("the reply's header has type {}, not a response's", uint8_t(h[0]));
      }
      OMBRIX_RETURN_IF_ERROR(CheckTime(GetBig(h + 1, 8), now));
      if (std::string_view(h + 9, salt_size) != request_salt_) {
        return base::Error::New("the reply answers another request (a replay?)");
      }
      payload_ = GetBig(h + 9 + salt_size, 2);
      have_length_ = true;
      header_done_ = true;
      pending_.Consume(salt_size + fixed + kAeadTag);
    } else if (!have_length_) {
      if (avail < 2 + kAeadTag) return Chunk();
      if (!aead_->Open(nonce_, Bytes(bytes, 2 + kAeadTag), {}, bytes)) {
        return base::Error::New("a length chunk did not decrypt");
      }
      IncrementLittleEndian(nonce_);
      payload_ = GetBig(at, 2);
      have_length_ = true;
      pending_.Consume(2 + kAeadTag);
    } else {
      if (avail < payload_ + kAeadTag) return Chunk();
      if (!aead_->Open(nonce_, Bytes(bytes, payload_ + kAeadTag), {}, bytes)) {
        return base::Error::New("a chunk did not decrypt");
      }
      IncrementLittleEndian(nonce_);
      std::string_view plain(at, payload_);
      pending_.Consume(payload_ + kAeadTag);
      have_length_ = false;
      return Chunk(plain);
    }
  }
}

bool ReplayWindow::Fresh(uint64_t id) const {
  if (!any_ || id > newest_) return true;
  if (newest_ - id >= kSize) return false;
  return (bits_[(id % kSize) / 64] >> (id % 64) & 1) == 0;
}

void ReplayWindow::Accept(uint64_t id) {
  if (!any_ || id > newest_) {
    uint64_t from = any_ ? newest_ + 1 : id;
    if (id - from >= kSize) {
      std::memset(bits_, 0, sizeof bits_);
    } else {
      // Counted from `from` so that the last id of all still ends the loop.
      for (uint64_t n = 0; n <= id - from; ++n) {
        uint64_t i = from + n;
        bits_[(i % kSize) / 64] &= ~(uint64_t(1) << (i % 64));
      }
    }
    newest_ = id;
    any_ = true;
  }
  bits_[(id % kSize) / 64] |= uint64_t(1) << (id % 64);
}

Ss2022PacketSession::Ss2022PacketSession(AeadKind kind, std::vector<std::string> keys)
    : kind_(kind), keys_(std::move(keys)) {
  std::string id = base::RandomBytes(8);
  session_id_ = GetBig(id.data(), 8);
  if (IsAes(kind_)) {
    header_cipher_ = BlockCipherOf(keys_.front());
    reply_cipher_ = BlockCipherOf(keys_.back());
    aead_ = CipherOf(kind_, Ss2022SessionKey(keys_.back(), id));
  } else {
    aead_ = CipherOf(AeadKind::kXChacha20Poly1305, keys_.back());
  }
}

std::string Ss2022PacketSession::Seal(std::string_view address, std::span<const char> payload,
                                      int64_t now) {
  std::string separate;
  PutBig(separate, session_id_, 8);
  PutBig(separate, packet_id_++, 8);
  std::string body;
  if (!IsAes(kind_)) body = separate;
  body.push_back(char(kClientType));
  PutBig(body, uint64_t(now), 8);
  PutBig(body, 0, 2);  // no padding: packets stay within the path's MTU
  body.append(address);
  body.append(payload.data(), payload.size());
  std::string out;
  std::string nonce;
  if (IsAes(kind_)) {
    out.resize(kSeparateHeader);
    header_cipher_->Encrypt(reinterpret_cast<const uint8_t*>(separate.data()), Raw(out, 0));
    for (size_t i = 0; i + 1 < keys_.size(); ++i) {
      std::string plain = base::Blake3Hash(keys_[i + 1], 16);
      for (size_t j = 0; j < 16; ++j) plain[j] ^= separate[j];
      AesBlock block = BlockCipherOf(keys_[i]);
      size_t at = out.size();
      out.resize(at + 16);
      block.Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), Raw(out, at));
    }
    nonce = separate.substr(4);
  } else {
    nonce = base::RandomBytes(kXNonce);
    out = nonce;
  }
  size_t at = out.size();
  out.resize(at + body.size() + kAeadTag);
  aead_->Seal(AsBytes(nonce), AsBytes(body), {}, Raw(out, at));
  return out;
}

Ss2022PacketSession::ServerSession* Ss2022PacketSession::SessionFor(uint64_t id) {
  if (current_.known && current_.id == id) return &current_;
  if (previous_.known && previous_.id == id) return &previous_;
  return nullptr;
}

base::Result<Ss2022PacketSession::Opened> Ss2022PacketSession::Open(std::span<const char> packet,
                                                                    int64_t now) {
  bool aes = IsAes(kind_);
  size_t lead = aes ? kSeparateHeader : kXNonce;
  if (packet.size() < lead + kAeadTag) return base::Error::New("packet too short");
  std::string body(packet.size() - lead - kAeadTag, '\0');
  std::string separate(kSeparateHeader, '\0');
  ServerSession fresh;
  ServerSession* session = nullptr;
  if (aes) {
    reply_cipher_->Decrypt(reinterpret_cast<const uint8_t*>(packet.data()), Raw(separate, 0));
    uint64_t server_id = GetBig(separate.data(), 8);
    session = SessionFor(server_id);
    if (session == nullptr) {
      fresh.id = server_id;
      fresh.aead = CipherOf(kind_, Ss2022SessionKey(keys_.back(), separate.substr(0, 8)));
      session = &fresh;
    }
    if (!session->window.Fresh(GetBig(separate.data() + 8, 8))) {
      return base::Error::New("a packet came again (a replay)");
    }
    if (!session->aead->Open(AsBytes(std::string_view(separate).substr(4)),
                             AsBytes(std::string_view(packet.data() + lead, packet.size() - lead)),
                             {}, Raw(body, 0))) {
      return base::Error::New("a packet did not decrypt (wrong key or method?)");
    }
  } else {
    if (!aead_->Open(AsBytes(std::string_view(packet.data(), kXNonce)),
                     AsBytes(std::string_view(packet.data() + lead, packet.size() - lead)), {},
                     Raw(body, 0))) {
      return base::Error::New("a packet did not decrypt (wrong key or method?)");
    }
    if (body.size() < kSeparateHeader) return base::Error::New("packet too short");
    separate = body.substr(0, kSeparateHeader);
    body.erase(0, kSeparateHeader);
  }
  uint64_t server_id = GetBig(separate.data(), 8);
  uint64_t packet_id = GetBig(separate.data() + 8, 8);
  if (session == nullptr) {
    session = SessionFor(server_id);
    if (session == nullptr) {
      fresh.id = server_id;
      session = &fresh;
    }
    if (!session->window.Fresh(packet_id))
      return base::Error::New("a packet came again (a replay)");
  }
  // type, time, our session id, padding length
  constexpr size_t kMain = 1 + 8 + 8 + 2;
  if (body.size() < kMain) return base::Error::New("packet too short");
  if (uint8_t(body[0]) != kServerType) {
    return base::Errorf("the packet's header has type {}, not a server's", uint8_t(body[0]));
  }
  OMBRIX_RETURN_IF_ERROR(CheckTime(GetBig(body.data() + 1, 8), now));
  if (GetBig(body.data() + 9, 8) != session_id_) {
    return base::Error::New("the packet is for another session");
  }
  size_t padding = GetBig(body.data() + 17, 2);
  if (body.size() < kMain + padding) return base::Error::New("packet too short");
  body.erase(0, kMain + padding);
  auto address = ParseSocksAddress(body);
  if (!address.ok()) return base::Errorf("packet: {}", address.error().text());
  // Valid: only now does the packet count as seen, and a new server session become current.
  session->window.Accept(packet_id);
  if (session == &fresh) {
    fresh.known = true;
    previous_ = std::move(current_);
    current_ = std::move(fresh);
  }
  Opened opened;
  opened.address_size = address->size;
  opened.address_and_payload = std::move(body);
  return opened;
}

}  // namespace ombrix::core
