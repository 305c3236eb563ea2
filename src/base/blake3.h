// BLAKE3: the plain hash, the keyed hash and key derivation, with output of any length.
// Portable, one block at a time (no SIMD): fast enough for session keys and short messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::base {

inline constexpr size_t kBlake3KeySize = 32;
inline constexpr size_t kBlake3OutSize = 32;

// Incremental hashing: Update any number of times, then Finalize to as many bytes as wanted
// (Finalize does not change the state, so it may be called again after more Updates).
class Blake3 {
 public:
  Blake3();
  // `key` must be kBlake3KeySize bytes.
  static Blake3 Keyed(std::string_view key);
  // The hasher for the key material of `context`.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::string_view data);
  std::string Finalize(size_t length = kBlake3OutSize) const;

 private:
  using Words = std::array<uint32_t, 8>;

  Blake3(const Words& key, uint32_t flags);
  void FinishChunk();

  Words key_;
  uint32_t flags_;
  // The chunk being filled.
  Words cv_;
  uint64_t chunk_ = 0;
  uint8_t block_[64] = {};
  size_t block_len_ = 0;
  size_t blocks_done_ = 0;
  // Chaining values of finished subtrees, the largest first.
  std::vector<Words> stack_;
};

std::string Blake3Hash(std::string_view data, size_t length = kBlake3OutSize);
std::string Blake3KeyedHash(std::string_view key, std::string_view data,
                            size_t length = kBlake3OutSize);
std::string Blake3DeriveKey(std::string_view context, std::string_view key_material,
                            size_t length = kBlake3OutSize);

}  // namespace ombrix::base
