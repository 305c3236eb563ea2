// Any bytes as the response body of the gRPC tunnel, cut into pieces as they come off a
// connection: the reader must never hand out more than it was given, and once it fails the
// same bytes in one piece must fail too.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "core/gun_frame.h"

using namespace ombrix::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const char> in(reinterpret_cast<const char*>(data), size);
  GunReader pieces;
  std::string carried;
  bool failed = false;
  for (size_t off = 0; off < in.size() && !failed;) {
    size_t piece = std::min<size_t>(in.size() - off, 1 + (uint8_t(in[off]) % 61));
    pieces.Append(in.subspan(off, piece));
    off += piece;
    failed = !pieces.Drain(carried).ok();
  }
  if (carried.size() > size) std::abort();
  GunReader whole;
  whole.Append(in);
  std::string at_once;
  bool whole_failed = !whole.Drain(at_once).ok();
  if (failed != whole_failed) std::abort();
  if (!failed && (at_once != carried || whole.AtBoundary() != pieces.AtBoundary())) std::abort();
  return 0;
}
