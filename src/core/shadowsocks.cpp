#include "core/shadowsocks.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "base/crypto.h"
#include "core/shadowsocks2022.h"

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

void ChunkReader::Push(std::span<const char> in) {
  pending_.Push(in);
  arrived_ = arrived_ || !in.empty();
}

base::Result<std::optional<std::string_view>> ChunkReader::Next() {
  using Chunk = std::optional<std::string_view>;
  for (;;) {
    size_t avail = pending_.size();
    auto* at = reinterpret_cast<uint8_t*>(pending_.data());
    if (!aead_) {
      size_t salt_size = AeadKeySize(kind_);
      if (avail < salt_size) return Chunk();
      std::string_view salt(pending_.data(), salt_size);
      if (IsOwnSalt(salt)) return base::Error::New("the server sent our own salt back");
      aead_ = SessionCipher(kind_, key_, salt);
      nonce_.assign(AeadNonceSize(kind_), 0);
      pending_.Consume(salt_size);
    } else if (payload_ == 0) {
      if (avail < 2 + kAeadTag) return Chunk();
      uint8_t length[2];
      if (!aead_->Open(nonce_, Bytes(at, 2 + kAeadTag), {}, length)) {
        return base::Error::New("a reply did not decrypt (wrong password or method?)");
      }
      IncrementLittleEndian(nonce_);
      payload_ = size_t(length[0]) << 8 | length[1];
      if (payload_ == 0 || payload_ > kShadowsocksChunk) {
        return base::Errorf("invalid chunk length {}", payload_);
      }
      pending_.Consume(2 + kAeadTag);
    } else {
      if (avail < payload_ + kAeadTag) return Chunk();
      if (!aead_->Open(nonce_, Bytes(at, payload_ + kAeadTag), {}, at)) {
        return base::Error::New("a chunk did not decrypt");
      }
      IncrementLittleEndian(nonce_);
      std::string_view plain(pending_.data(), payload_);
      pending_.Consume(payload_ + kAeadTag);
      payload_ = 0;
      return Chunk(plain);
    }
  }
}

base::Error ChunkReader::Feed(std::span<const char> in, std::string& out) {
  Push(in);
  for (;;) {
    OMBRIX_ASSIGN_OR_RETURN(auto chunk, Next());
    if (!chunk.has_value()) return base::Error();
    out.append(*chunk);
  }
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

template <class Writer, class Reader>
Task<base::Error> BasicShadowsocksStream<Writer, Reader>::WriteHeader(const std::string& header) {
  out_.clear();
  writer_.AppendRequest(header, {}, out_);
  return lower_->Write(out_);
}

template <class Writer, class Reader>
Task<base::Error> BasicShadowsocksStream<Writer, Reader>::Write(std::span<const char> data) {
  out_.clear();
  writer_.Append(data, out_);
  return lower_->Write(out_);
}

// Every chunk already here goes into one read, opened where it lies.
template <class Writer, class Reader>
Task<base::Result<size_t>> BasicShadowsocksStream<Writer, Reader>::ReadSome(
    std::span<char> buffer) {
  if (buffer.empty()) co_return size_t(0);
  if (!deferred_.ok()) co_return deferred_;
  size_t got = 0;
  for (;;) {
    if (!plain_.empty()) {
      size_t n = std::min(buffer.size() - got, plain_.size());
      std::memcpy(buffer.data() + got, plain_.data(), n);
      plain_.remove_prefix(n);
      got += n;
      if (got == buffer.size()) co_return got;
    }
    auto chunk = reader_.Next();
    if (!chunk.ok()) {
      base::Error failure = base::Errorf("shadowsocks {}: {}", server_, chunk.error().text());
      if (got == 0) co_return failure;
      deferred_ = failure;
      co_return got;
    }
    if (chunk->has_value()) {
      plain_ = **chunk;
      continue;
    }
    if (got > 0) co_return got;
    auto read = co_await lower_->ReadSome(reader_.Room(kShadowsocksReadPiece));
    if (!read.ok()) co_return base::Errorf("shadowsocks {}: {}", server_, read.error().text());
    if (*read == 0) {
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
    reader_.Pushed(*read);
  }
}

template class BasicShadowsocksStream<ChunkWriter, ChunkReader>;
template class BasicShadowsocksStream<Ss2022Writer, Ss2022Reader>;

}  // namespace ombrix::core
