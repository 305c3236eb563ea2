// Any bytes as what a server with the Vision flow sends first: the padding is taken off in
// one go and again in pieces of the first byte's size, and both must agree on the content,
// the bytes taken and the failure; the inner-TLS watch looks at the same bytes both ways.
#include <cstdlib>
#include <span>
#include <string>

#include "core/vless_vision.h"

namespace {

struct Outcome {
  bool ok = true;
  std::string error;
  std::string content;
  size_t used = 0;
};

Outcome Unpad(std::span<const char> in, size_t piece) {
  ombrix::core::VisionUnpadder unpadder(std::string("0123456789abcdef"));
  Outcome o;
  while (o.used < in.size() && !unpadder.ended().has_value()) {
    size_t n = std::min(piece, in.size() - o.used);
    auto used = unpadder.Feed(in.subspan(o.used, n), o.content);
    if (!used.ok()) {
      o.ok = false;
      o.error = used.error().text();
      break;
    }
    if (*used > n) std::abort();
    o.used += *used;
    if (*used < n) break;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0] % 32) + 1;
  std::span<const char> in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Unpad(in, in.size() + 1);
  Outcome pieces = Unpad(in, piece);
  if (whole.ok != pieces.ok || whole.content != pieces.content) std::abort();
  if (whole.ok && whole.used != pieces.used) std::abort();
  if (whole.content.size() > in.size()) std::abort();
  ombrix::core::VisionTlsWatch watch;
  watch.Uplink(in);
  watch.Downlink(in);
  (void)watch.CommandFor(in);
  return 0;
}
