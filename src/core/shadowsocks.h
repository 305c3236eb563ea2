// Shadowsocks AEAD framing: the session keys, the chunked stream in each direction and the
// sealed UDP packets. Portable; the outbound in outbound_shadowsocks.cpp puts it on sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/aead.h"
#include "core/stream.h"

namespace ombrix::core {

// The largest payload of one chunk.
inline constexpr size_t kShadowsocksChunk = 0x3fff;

// The master key of a password (OpenSSL's EVP_BytesToKey with MD5, as the protocol defines it).
std::string ShadowsocksKey(std::string_view password, size_t key_size);

// A fresh random salt of `size` bytes, never handed out before in this process (the salts
// handed out lately are remembered; a repeat is drawn again).
std::string FreshSalt(size_t size);
// Whether `salt` was handed out by FreshSalt lately: a server that sends one of ours back is
// replaying our own bytes.
bool IsOwnSalt(std::string_view salt);

// Seals outgoing bytes into chunks; the first call puts the salt in front. Without a `salt`
// given, a fresh one is drawn.
class ChunkWriter {
 public:
  ChunkWriter(AeadKind kind, std::string key, std::string salt = {})
      : kind_(kind), key_(std::move(key)), salt_(std::move(salt)) {}
  void Append(std::span<const char> plain, std::string& out);

 private:
  AeadKind kind_;
  std::string key_;
  std::string salt_;
  std::optional<Aead> aead_;
  std::vector<uint8_t> nonce_;
};

// Opens the chunks of the other direction as they arrive, in any pieces.
class ChunkReader {
 public:
  ChunkReader(AeadKind kind, std::string key) : kind_(kind), key_(std::move(key)) {}
  // Appends the plain bytes of every complete chunk in what arrived so far to `out`.
  base::Error Feed(std::span<const char> in, std::string& out);
  // Nothing has arrived yet.
  bool untouched() const { return !aead_ && pending_.empty(); }
  // Bytes of an unfinished salt or chunk are waiting.
  bool partial() const { return pending_.size() > start_; }

 private:
  AeadKind kind_;
  std::string key_;
  std::optional<Aead> aead_;
  std::vector<uint8_t> nonce_;
  std::string pending_;
  size_t start_ = 0;
  size_t payload_ = 0;  // length of the chunk whose length was read; 0: a length is next
};

// One UDP packet: salt, then address and payload sealed under the salt's subkey.
std::string SealPacket(AeadKind kind, std::string_view key, std::span<const char> plain);
base::Result<std::string> OpenPacket(AeadKind kind, std::string_view key,
                                     std::span<const char> packet);

// A shadowsocks stream over `lower`. `header` (the destination's address) goes in the first
// chunk. `server` names the server in failures.
class ShadowsocksStream final : public Stream {
 public:
  ShadowsocksStream(StreamPtr lower, AeadKind kind, const std::string& key, std::string server)
      : lower_(std::move(lower)),
        writer_(kind, key),
        reader_(kind, key),
        server_(std::move(server)) {}
  Task<base::Error> WriteHeader(const std::string& header);
  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override;
  Task<base::Error> Write(std::span<const char> data) override;
  Task<base::Error> CloseWrite() override { return lower_->CloseWrite(); }
  void Close() override { lower_->Close(); }

 private:
  StreamPtr lower_;
  ChunkWriter writer_;
  ChunkReader reader_;
  std::string server_;
  std::string out_;
  std::string plain_;
  size_t plain_start_ = 0;
  std::vector<char> raw_ = std::vector<char>(64 * 1024);
};

}  // namespace ombrix::core
