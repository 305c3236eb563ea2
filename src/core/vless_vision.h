// The padding of VLESS's "xtls-rprx-vision" flow and what it watches in the user's bytes.
// Each direction starts with padded blocks: the user's 16-byte id before the first block,
// then per block a command byte, the content length and the padding length (2 bytes each,
// network order), the content and the padding. The command says whether blocks go on, end
// (plain bytes follow), or end for good with the sender writing unsealed below the outer
// TLS (the direct copy). Portable; the stream in vless_vision_stream.* puts it to work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::core {

enum class VisionCommand : uint8_t { kContinue = 0, kEnd = 1, kDirect = 2 };

inline constexpr size_t kVisionHeadSize = 5;
// The largest block a side writes: content, padding and head together.
inline constexpr size_t kVisionBlockLimit = 8192;
inline constexpr size_t kVisionMaxContent = kVisionBlockLimit - kVisionHeadSize - 16;

// How much padding a block of `content` bytes gets; `random` is any value the caller drew.
// Blocks that carry the inner TLS handshake are padded to at least 900 bytes, so their sizes
// do not show which handshake message they hold.
size_t VisionPaddingSize(size_t content, bool long_padding, uint32_t random);

// Appends one block; `uuid` is written before it when not empty.
void AppendVisionBlock(std::string_view uuid, VisionCommand command, std::span<const char> content,
                       size_t padding, std::string& out);

// Takes the padded blocks off the front of one direction's bytes, fed in any pieces.
class VisionUnpadder {
 public:
  explicit VisionUnpadder(std::string uuid) : uuid_(std::move(uuid)) {}

  // Takes what it can of `in`, appending the blocks' content to `content`, and stops right
  // after the block that ends the padding. The result is how many bytes of `in` it took.
  base::Result<size_t> Feed(std::span<const char> in, std::string& content);
  // The command of the block that ended the padding, once that block is over.
  std::optional<VisionCommand> ended() const { return ended_; }
  // True between blocks: an end of the stream here cuts no block short.
  bool at_boundary() const;

 private:
  std::string uuid_;
  size_t uuid_seen_ = 0;
  char head_[kVisionHeadSize] = {};
  size_t head_seen_ = 0;
  VisionCommand command_ = VisionCommand::kContinue;
  size_t content_left_ = 0;
  size_t padding_left_ = 0;
  bool in_block_ = false;
  std::optional<VisionCommand> ended_;
};

// What the flow learns about the inner connection from its first packets each way: a
// ClientHello going up, a ServerHello coming down and the version it picked, and when the
// inner TLS starts carrying application data.
class VisionTlsWatch {
 public:
  // Looks at a packet going to the server.
  void Uplink(std::span<const char> packet);
  // Looks at content that came from the server.
  void Downlink(std::span<const char> packet);

  // The command for a packet going to the server while its direction is padded.
  VisionCommand CommandFor(std::span<const char> packet) const;
  bool is_tls() const { return is_tls_; }
  bool is_tls13() const { return is_tls13_; }

 private:
  void Counted();
  int packets_left_ = 8;  // how many packets are looked at, both ways together
  bool is_tls_ = false;
  bool is_tls13_ = false;
};

// True when `packet` begins with a TLS 1.2-style record of application data.
bool StartsWithApplicationData(std::span<const char> packet);

}  // namespace ombrix::core
