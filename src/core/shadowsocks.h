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
#include "core/read_buffer.h"
#include "core/shadowsocks2022.h"
#include "core/stream.h"

namespace ombrix::core {

// The largest payload of one chunk.
inline constexpr size_t kShadowsocksChunk = 0x3fff;
// What one read of the server's bytes takes from the layer below at most.
inline constexpr size_t kShadowsocksReadPiece = 64 * 1024;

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
  // The first bytes of a stream: the destination's address, then any payload.
  void AppendRequest(std::string_view address, std::span<const char> payload, std::string& out) {
    Append(address, out);
    Append(payload, out);
  }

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
  void Push(std::span<const char> in);
  // Room for at least `n` more bytes, to read into in place; Pushed then takes the first `got`.
  std::span<char> Room(size_t n) { return pending_.Room(n); }
  void Pushed(size_t got) {
    pending_.Pushed(got);
    arrived_ = arrived_ || got > 0;
  }
  // The plain bytes of the next complete chunk, opened where they lie (the view holds until
  // the next Push or Room); nothing when no further chunk is complete.
  base::Result<std::optional<std::string_view>> Next();
  // Nothing has arrived yet.
  bool untouched() const { return !arrived_; }
  // Bytes of an unfinished salt or chunk are waiting.
  bool partial() const { return !pending_.empty(); }

 private:
  AeadKind kind_;
  std::string key_;
  std::optional<Aead> aead_;
  std::vector<uint8_t> nonce_;
  ReadBuffer pending_;
  bool arrived_ = false;
  size_t payload_ = 0;  // length of the chunk whose length was read; 0: a length is next
};

// One UDP packet: salt, then address and payload sealed under the salt's subkey.
std::string SealPacket(AeadKind kind, std::string_view key, std::span<const char> plain);
base::Result<std::string> OpenPacket(AeadKind kind, std::string_view key,
                                     std::span<const char> packet);

// A shadowsocks stream over `lower`, of either edition: `Writer` seals the request (its
// first call carries the destination's address, `header`) and `Reader` opens the reply.
// `server` names the server in failures.
template <class Writer, class Reader>
class BasicShadowsocksStream final : public Stream {
 public:
  BasicShadowsocksStream(StreamPtr lower, Writer writer, Reader reader, std::string server)
      : lower_(std::move(lower)),
        writer_(std::move(writer)),
        reader_(std::move(reader)),
        server_(std::move(server)) {}
  Task<base::Error> WriteHeader(const std::string& header);
  Task<base::Result<size_t>> ReadSome(std::span<char> buffer) override;
  Task<base::Error> Write(std::span<const char> data) override;
  Task<base::Error> CloseWrite() override { return lower_->CloseWrite(); }
  void Close() override { lower_->Close(); }

 private:
  StreamPtr lower_;
  Writer writer_;
  Reader reader_;
  std::string server_;
  std::string out_;
  std::string_view plain_;  // what is left of the chunk being read, inside reader_
  base::Error deferred_;    // a fault met after data, for the read after it
};

using ShadowsocksStream = BasicShadowsocksStream<ChunkWriter, ChunkReader>;
using Shadowsocks2022Stream = BasicShadowsocksStream<Ss2022Writer, Ss2022Reader>;

}  // namespace ombrix::core
