// The messages of the gRPC tunnel ("gun"): each is gRPC's 5-byte prefix (a compression flag,
// then the length, big-endian) around a protobuf message whose field 1 (bytes) carries the
// stream's bytes; multi mode repeats field 1 within one message.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/result.h"

namespace ombrix::core {

// The largest message taken from a server, as gRPC's own default limit.
inline constexpr size_t kMaxGunMessage = 4 << 20;

// Appends one message carrying `data` in a single field 1.
void AppendGunMessage(std::string& out, std::span<const char> data);

// Takes messages apart as their bytes come, in pieces of any size.
class GunReader {
 public:
  void Append(std::span<const char> bytes);
  // Appends the carried bytes of every whole message received to `out`. A compressed or
  // oversized message, or one that is not a well-formed protobuf message, is a failure.
  base::Error Drain(std::string& out);
  // No message is partly received.
  bool AtBoundary() const { return start_ == buffer_.size(); }

 private:
  std::string buffer_;
  size_t start_ = 0;
};

}  // namespace ombrix::core
