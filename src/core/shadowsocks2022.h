// Shadowsocks 2022: keys given as base64, session subkeys from BLAKE3, header chunks with a
// timestamp in each direction, identity headers for servers with many users, and session-based
// UDP packets with a replay window. Portable; outbound_shadowsocks.cpp puts it on sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/aead.h"
#include "core/read_buffer.h"

namespace ombrix::core {

// The largest payload of one chunk.
inline constexpr size_t kSs2022Chunk = 0xffff;
// Headers whose time is further than this from ours are replays.
inline constexpr int64_t kSs2022TimeWindow = 30;
inline constexpr size_t kSs2022MaxPadding = 900;

// The keys of a server: the identity keys of the layers in front of the user, then the user's
// key ("iPSK:...:uPSK", each base64 of a key of the cipher's size). One key for a server
// with a single user. `kind` is kAes128Gcm, kAes256Gcm or kChacha20Poly1305.
base::Result<std::vector<std::string>> Ss2022Keys(AeadKind kind, std::string_view password);

std::string Ss2022SessionKey(std::string_view key, std::string_view salt);

// Seconds since the epoch, as the headers carry them.
int64_t Ss2022Now();

// The request stream: on the first call the salt, the identity headers and both header chunks
// (the destination, padding when no payload is given, and the payload); chunks after that.
class Ss2022Writer {
 public:
  Ss2022Writer(AeadKind kind, std::vector<std::string> keys, std::string salt = {});
  void AppendRequest(std::string_view address, std::span<const char> payload, std::string& out,
                     int64_t now = Ss2022Now());
  // Chunks of payload; the request must have been appended first.
  void Append(std::span<const char> plain, std::string& out);
  const std::string& salt() const { return salt_; }

 private:
  void Seal(std::span<const char> plain, std::string& out);

  AeadKind kind_;
  std::vector<std::string> keys_;
  std::string salt_;
  std::optional<Aead> aead_;
  std::vector<uint8_t> nonce_;
};

// The response stream: the server's salt, its header chunk (type, time, our request salt
// and the first payload's length), then payload and length chunks. Arrives in any pieces.
class Ss2022Reader {
 public:
  Ss2022Reader(AeadKind kind, std::string key, std::string request_salt)
      : kind_(kind), key_(std::move(key)), request_salt_(std::move(request_salt)) {}
  void Push(std::span<const char> in) {
    pending_.Push(in);
    arrived_ = arrived_ || !in.empty();
  }
  std::span<char> Room(size_t n) { return pending_.Room(n); }
  void Pushed(size_t got) {
    pending_.Pushed(got);
    arrived_ = arrived_ || got > 0;
  }
  // The plain bytes of the next complete chunk, opened where they lie (the view holds until
  // the next Push or Room); nothing when no further chunk is complete.
  base::Result<std::optional<std::string_view>> Next(int64_t now = Ss2022Now());
  bool untouched() const { return !arrived_; }
  bool partial() const { return !pending_.empty(); }

 private:
  AeadKind kind_;
  std::string key_;
  std::string request_salt_;
  std::optional<Aead> aead_;
  std::vector<uint8_t> nonce_;
  ReadBuffer pending_;
  bool arrived_ = false;
  bool header_done_ = false;
  bool have_length_ = false;  // payload_ is the length of the chunk that comes next
  size_t payload_ = 0;
};

// Which packet ids of a session were seen: the newest and a window of those before it.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;
  // Whether `id` is new and inside the window; only Accept records it.
  bool Fresh(uint64_t id) const;
  void Accept(uint64_t id);

 private:
  uint64_t newest_ = 0;
  bool any_ = false;
  uint64_t bits_[kSize / 64] = {};
};

// One UDP session towards a server: seals client packets and opens the server's.
class Ss2022PacketSession {
 public:
  Ss2022PacketSession(AeadKind kind, std::vector<std::string> keys);
  // A packet for `address` (SOCKS form) carrying `payload`.
  std::string Seal(std::string_view address, std::span<const char> payload,
                   int64_t now = Ss2022Now());
  // The address and payload of a server packet, after checking that it is for this session,
  // within the time window and not seen before.
  struct Opened {
    std::string address_and_payload;
    size_t address_size = 0;
  };
  base::Result<Opened> Open(std::span<const char> packet, int64_t now = Ss2022Now());
  uint64_t session_id() const { return session_id_; }

 private:
  struct ServerSession {
    bool known = false;
    uint64_t id = 0;
    std::optional<Aead> aead;  // AES kinds: the session's body cipher
    ReplayWindow window;
  };
  ServerSession* SessionFor(uint64_t id);

  AeadKind kind_;
  std::vector<std::string> keys_;
  uint64_t session_id_;
  uint64_t packet_id_ = 0;
  std::optional<AesBlock> header_cipher_;  // AES kinds: our separate headers, first key
  std::optional<AesBlock> reply_cipher_;   // AES kinds: the server's, the user's key
  std::optional<Aead> aead_;               // our session's body cipher
  std::string identity_plain_;             // AES kinds with identity keys: hash of the next key
  // The server's current session and the one before it (a server that restarted).
  ServerSession current_, previous_;
};

}  // namespace ombrix::core
