// The chunked body decoder over arbitrary bytes from a server, fed in pieces whose sizes the
// input's first byte chooses; what it decodes never exceeds what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http_chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = size_t(data[0] % 64) + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ombrix::core::ChunkedDecoder decoder;
  std::string out;
  size_t fed = 0;
  while (!input.empty() && !decoder.done()) {
    std::string_view piece = input.substr(0, step);
    size_t before = piece.size();
    if (!decoder.Decode(piece, out).ok()) break;
    fed += before - piece.size();
    if (!piece.empty() && !decoder.done()) std::abort();  // it stopped early without a reason
    input.remove_prefix(before - piece.size());
    if (out.size() > fed) std::abort();
  }
  return 0;
}
