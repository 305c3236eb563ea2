// WebSocket framing (RFC 6455) as a client sees it: frames out are masked, frames in are read
// from a byte buffer one event at a time, so the reader works the same on whatever bytes arrive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::core {

enum class WsOpcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

inline constexpr uint16_t kWsNormalClosure = 1000;
inline constexpr size_t kWsMaxControlPayload = 125;

// One final frame with `payload` masked by `mask`, appended to `out`.
void AppendWsFrame(std::string& out, WsOpcode opcode, std::span<const char> payload,
                   std::array<uint8_t, 4> mask);
// The payload of a close frame: the code, then the reason.
std::string WsClosePayload(uint16_t code, std::string_view reason = {});

struct WsEvent {
  enum class Kind {
    kNeedMore,  // the buffered bytes hold no further event
    kData,      // message bytes: a part of a data frame's payload
    kPing,
    kPong,
    kClose,
  };
  Kind kind = Kind::kNeedMore;
  std::string_view payload;  // valid until the next Append or Next
  uint16_t close_code = 0;   // Close: 1005 when the frame has no code
};

// Takes apart what a server sends. A frame that breaks the protocol (masked, reserved bits,
// an unknown opcode, a fragmented or oversized control frame, a continuation outside a
// message) is a failure; after one, or after a close frame, nothing more is read.
class WsReader {
 public:
  void Append(std::span<const char> bytes);
  // The next event, Data giving at most `limit` bytes (at least 1).
  base::Result<WsEvent> Next(size_t limit);
  // Between frames and messages: the server may end the connection here.
  bool AtBoundary() const { return remaining_ == 0 && !in_message_ && buffered() == 0; }
  bool closed() const { return closed_; }

 private:
  size_t buffered() const { return buffer_.size() - start_; }
  base::Result<WsEvent> Fail(base::Error e);
  std::string buffer_;
  size_t start_ = 0;
  uint64_t remaining_ = 0;   // payload bytes of the current data frame still to come
  bool in_message_ = false;  // a fragmented message has begun and not ended
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace ombrix::core
