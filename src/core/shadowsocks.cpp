#include "core/shadowsocks.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "base/crypto.h"

namespace ombrix::core {

namespace {

constexpr size_t kRememberedSalts = 1 << 16;
constexpr std::string_view kSubkeyInfo = "ss-subkey";

struct SaltMemory {
  std::mutex mu;
  std::unordered_set<std::string> seen;
  std::deque<std::string> order;
};

SaltMemory& Salts() {
  static auto* memory = new SaltMemory;  // outlives every connection, even at exit
  return *memory;
}

Aead SessionCipher(AeadKind kind, std::string_view key, std::string_view salt) {
  auto aead = Aead::New(kind, HkdfSha1(key, salt, kSubkeyInfo, AeadKeySize(kind)));
  if (!aead.ok()) std::abort();  // the subkey always has the cipher's size
  return std::move(*aead);
}

Bytes BytesOf(std::span<const char> s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint8_t* Raw(std::string& s, size_t at) { return reinterpret_cast<uint8_t*>(s.data() + at); }

}  // namespace

std::string ShadowsocksKey(std::string_view password, size_t key_size) {
  std::string key;
  std::string last;
  while (key.size() < key_size) {
    last = base::Md5(last + std::string(password));
    key += last;
  }
  key.resize(key_size);
  return key;
}

std::string FreshSalt(size_t size) {
  SaltMemory& m = Salts();
  std::lock_guard lock(m.mu);
  for (;;) {
    std::string salt = base::RandomBytes(size);
    if (!m.seen.insert(salt).second) continue;
    m.order.push_back(salt);
    if (m.order.size() > kRememberedSalts) {
      m.seen.erase(m.order.front());
      m.order.pop_front();
    }
    return salt;
  }
}

bool IsOwnSalt(std::string_view salt) {
  SaltMemory& m = Salts();
  std::lock_guard lock(m.mu);
  return m.seen.count(std::string(salt)) > 0;
}

void ChunkWriter::Append(std::span<const char> plain, std::string& out) {
  if (!aead_) {
    if (salt_.empty()) salt_ = FreshSalt(AeadKeySize(kind_));
    out += salt_;
    aead_ = SessionCipher(kind_, key_, salt_);
    nonce_.assign(AeadNonceSize(kind_), 0);
  }
  while (!plain.empty()) {
    size_t n = std::min(plain.size(), kShadowsocksChunk);
    const uint8_t length[2] = {uint8_t(n >> 8), uint8_t(n)};
    size_t at = out.size();
    out.resize(at + 2 + kAeadTag + n + kAeadTag);
    aead_->Seal(nonce_, Bytes(length, 2), {}, Raw(out, at));
    IncrementLittleEndian(nonce_);
    aead_->Seal(nonce_, BytesOf(plain.first(n)), {}, Raw(out, at + 2 + kAeadTag));
    IncrementLittleEndian(nonce_);
    plain = plain.subspan(n);
  }
}

base::Error ChunkReader::Feed(std::span<const char> in, std::string& out) {
  pending_.append(in.data(), in.size());
  base::Error failure;
  for (;;) {
    size_t avail = pending_.size() - start_;
    const auto* at = reinterpret_cast<const uint8_t*>(pending_.data() + start_);
    if (!aead_) {
      size_t salt_size = AeadKeySize(kind_);
      if (avail < salt_size) break;
      std::string_view salt(pending_.data() + start_, salt_size);
      if (IsOwnSalt(salt)) {
        failure = base::Error::New("the server sent our own salt back");
        break;
      }
      aead_ = SessionCipher(kind_, key_, salt);
      nonce_.assign(AeadNonceSize(kind_), 0);
      start_ += salt_size;
    } else if (payload_ == 0) {
      if (avail < 2 + kAeadTag) break;
      uint8_t length[2];
      if (!aead_->Open(nonce_, Bytes(at, 2 + kAeadTag), {}, length)) {
        failure = base::Error::New("a reply did not decrypt (wrong password or method?)");
        break;
      }
      IncrementLittleEndian(nonce_);
      payload_ = size_t(length[0]) << 8 | length[1];
      if (payload_ == 0 || payload_ > kShadowsocksChunk) {
        failure = base::Errorf("invalid chunk length {}", payload_);
        break;
      }
      start_ += 2 + kAeadTag;
    } else {
      if (avail < payload_ + kAeadTag) break;
      size_t old = out.size();
      out.resize(old + payload_);
      if (!aead_->Open(nonce_, Bytes(at, payload_ + kAeadTag), {}, Raw(out, old))) {
        out.resize(old);
        failure = base::Error::New("a chunk did not decrypt");
        break;
      }
      IncrementLittleEndian(nonce_);
      start_ += payload_ + kAeadTag;
      payload_ = 0;
    }
  }
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  } else if (start_ >= 64 * 1024) {
    pending_.erase(0, start_);
    start_ = 0;
  }
  return failure;
}

std::string SealPacket(AeadKind kind, std::string_view key, std::span<const char> plain) {
  std::string salt = FreshSalt(AeadKeySize(kind));
  Aead aead = SessionCipher(kind, key, salt);
  std::vector<uint8_t> nonce(AeadNonceSize(kind), 0);
  std::string out = salt;
  out.resize(salt.size() + plain.size() + kAeadTag);
  aead.Seal(nonce, BytesOf(plain), {}, Raw(out, salt.size()));
  return out;
}

base::Result<std::string> OpenPacket(AeadKind kind, std::string_view key,
                                     std::span<const char> packet) {
  size_t salt_size = AeadKeySize(kind);
  if (packet.size() < salt_size + kAeadTag) return base::Error::New("packet too short");
  std::string_view salt(packet.data(), salt_size);
  if (IsOwnSalt(salt)) return base::Error::New("the server sent our own salt back");
  Aead aead = SessionCipher(kind, key, salt);
  std::vector<uint8_t> nonce(AeadNonceSize(kind), 0);
  std::string plain(packet.size() - salt_size - kAeadTag, '\0');
  if (!aead.Open(nonce, BytesOf(packet.subspan(salt_size)), {}, Raw(plain, 0))) {
    return base::Error::New("a packet did not decrypt (wrong password or method?)");
  }
  return plain;
}

Task<base::Error> ShadowsocksStream::WriteHeader(const std::string& header) {
  out_.clear();
  writer_.Append(header, out_);
  return lower_->Write(out_);
}

Task<base::Error> ShadowsocksStream::Write(std::span<const char> data) {
  out_.clear();
  writer_.Append(data, out_);
  return lower_->Write(out_);
}

Task<base::Result<size_t>> ShadowsocksStream::ReadSome(std::span<char> buffer) {
  while (plain_start_ == plain_.size()) {
    plain_.clear();
    plain_start_ = 0;
    auto n = co_await lower_->ReadSome(raw_);
    if (!n.ok()) co_return base::Errorf("shadowsocks {}: {}", server_, n.error().text());
    if (*n == 0) {
      if (reader_.untouched()) {
        co_return base::Errorf(
            "shadowsocks {}: the server closed the connection without a reply (wrong password "
            "or method?)",
            server_);
      }
      if (reader_.partial()) {
        co_return base::Errorf("shadowsocks {}: the server closed the connection mid-chunk",
                               server_);
      }
      co_return size_t(0);
    }
    auto e = reader_.Feed(std::span<const char>(raw_.data(), *n), plain_);
    if (!e.ok()) co_return base::Errorf("shadowsocks {}: {}", server_, e.text());
  }
  size_t n = std::min(buffer.size(), plain_.size() - plain_start_);
  std::memcpy(buffer.data(), plain_.data() + plain_start_, n);
  plain_start_ += n;
  co_return n;
}

}  // namespace ombrix::core
