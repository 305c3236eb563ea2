#include "base/blake3.h"

#include <cstdlib>
#include <cstring>

namespace ombrix::base {

namespace {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The compression function; all 16 output words (the first 8 are the chaining value).
std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, const uint8_t block[64],
                                  uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    uint32_t(counter),
                    uint32_t(counter >> 32),
                    block_len,
                    flags};
  for (int round = 0; round < 7; ++round) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    uint32_t permuted[16];
    for (int i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    std::memcpy(m, permuted, sizeof m);
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<uint32_t, 8> First8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> cv;
  std::memcpy(cv.data(), w.data(), sizeof cv);
  return cv;
}

void StoreWords(const std::array<uint32_t, 8>& a, const std::array<uint32_t, 8>& b,
                uint8_t out[64]) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      out[4 * i + j] = uint8_t(a[i] >> (8 * j));
      out[32 + 4 * i + j] = uint8_t(b[i] >> (8 * j));
    }
  }
}

std::array<uint32_t, 8> ParentCv(const std::array<uint32_t, 8>& left,
                                 const std::array<uint32_t, 8>& right,
                                 const std::array<uint32_t, 8>& key, uint32_t flags) {
  uint8_t block[64];
  StoreWords(left, right, block);
  return First8(Compress(key, block, 0, kBlockLen, flags | kParent));
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const Words& key, uint32_t flags) : key_(key), flags_(flags), cv_(key) {}

Blake3 Blake3::Keyed(std::string_view key) {
  if (key.size() != kBlake3KeySize) std::abort();  // callers pass fixed-size keys
  Words words;
  for (int i = 0; i < 8; ++i)
    words[i] = Load32(reinterpret_cast<const uint8_t*>(key.data()) + 4 * i);
  return Blake3(words, kKeyedHash);
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.Update(context);
  std::string context_key = context_hasher.Finalize(kBlake3KeySize);
  Words words;
  for (int i = 0; i < 8; ++i) {
    words[i] = Load32(reinterpret_cast<const uint8_t*>(context_key.data()) + 4 * i);
  }
  return Blake3(words, kDeriveKeyMaterial);
}

// Folds the finished chunk into the tree: each completed pair of subtrees becomes one parent.
void Blake3::FinishChunk() {
  Words cv = First8(Compress(cv_, block_, chunk_, uint32_t(block_len_),
                             flags_ | kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0)));
  ++chunk_;
  for (uint64_t done = chunk_; (done & 1) == 0; done >>= 1) {
    cv = ParentCv(stack_.back(), cv, key_, flags_);
    stack_.pop_back();
  }
  stack_.push_back(cv);
  cv_ = key_;
  block_len_ = 0;
  blocks_done_ = 0;
  std::memset(block_, 0, sizeof block_);
}

void Blake3::Update(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  while (n > 0) {
    // A full chunk is finished only when more input follows: the last one may be the root.
    if (blocks_done_ * kBlockLen + block_len_ == kChunkLen) FinishChunk();
    if (block_len_ == kBlockLen) {
      cv_ = First8(
          Compress(cv_, block_, chunk_, kBlockLen, flags_ | (blocks_done_ == 0 ? kChunkStart : 0)));
      ++blocks_done_;
      block_len_ = 0;
      std::memset(block_, 0, sizeof block_);
    }
    size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_ + block_len_, p, take);
    block_len_ += take;
    p += take;
    n -= take;
  }
}

std::string Blake3::Finalize(size_t length) const {
  // The root node's inputs: the last chunk's final block, or the top parent.
  Words input_cv = cv_;
  uint8_t block[64];
  std::memcpy(block, block_, sizeof block);
  uint64_t counter = chunk_;
  uint32_t block_len = uint32_t(block_len_);
  uint32_t flags = flags_ | kChunkEnd | (blocks_done_ == 0 ? kChunkStart : 0);
  for (size_t i = stack_.size(); i > 0; --i) {
    Words right = First8(Compress(input_cv, block, counter, block_len, flags));
    StoreWords(stack_[i - 1], right, block);
    input_cv = key_;
    counter = 0;
    block_len = kBlockLen;
    flags = flags_ | kParent;
  }
  std::string out(length, '\0');
  for (uint64_t at = 0, n = 0; at < length; at += kBlockLen, ++n) {
    auto words = Compress(input_cv, block, n, block_len, flags | kRoot);
    for (size_t i = 0; i < kBlockLen && at + i < length; ++i) {
      out[at + i] = char(words[i / 4] >> (8 * (i % 4)));
    }
  }
  return out;
}

std::string Blake3Hash(std::string_view data, size_t length) {
  Blake3 h;
  h.Update(data);
  return h.Finalize(length);
}

std::string Blake3KeyedHash(std::string_view key, std::string_view data, size_t length) {
  Blake3 h = Blake3::Keyed(key);
  h.Update(data);
  return h.Finalize(length);
}

std::string Blake3DeriveKey(std::string_view context, std::string_view key_material,
                            size_t length) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(key_material);
  return h.Finalize(length);
}

}  // namespace ombrix::base
