// The chunked transfer coding of HTTP/1.1 message bodies (RFC 9112, section 7.1), decoded as
// the bytes arrive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrix::core {

class ChunkedDecoder {
 public:
  // Takes bytes off the front of `in` and appends the body they carry to `out`. It stops after
  // the last chunk's trailer (done()), leaving what follows in `in`. A failure is final.
  base::Error Decode(std::string_view& in, std::string& out);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  base::Error TakeLine(std::string_view& in, bool& complete);
  base::Error Fail(std::string why);

  State state_ = State::kSize;
  uint64_t remaining_ = 0;  // of the current chunk's data
  std::string line_;        // a size or trailer line in the making
};

}  // namespace ombrix::core
