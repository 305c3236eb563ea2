// Any bytes as what a WebSocket server sends after the handshake, arriving in pieces of sizes
// the input picks and read in pieces of sizes it picks too. Data comes out in at most the asked
// size and never more than went in; data and control payloads lie within what was fed; once
// the reader fails or sees a close it gives nothing more.
#include <cstdlib>
#include <span>
#include <string>

#include "core/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ombrix::core::WsEvent;
  if (size < 2) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  const size_t limit = size_t(data[1]) * 64 + 1;
  std::span<const char> rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  ombrix::core::WsReader reader;
  size_t fed = 0, out = 0;
  bool ended = false;
  while (!rest.empty()) {
    auto chunk = rest.subspan(0, std::min(piece, rest.size()));
    rest = rest.subspan(chunk.size());
    reader.Append(chunk);
    fed += chunk.size();
    for (;;) {
      auto e = reader.Next(limit);
      if (!e.ok()) {
        if (ended) std::abort();
        auto again = reader.Next(limit);
        if (again.ok()) std::abort();
        return 0;
      }
      if (e->kind == WsEvent::Kind::kNeedMore) break;
      if (ended) std::abort();
      if (e->kind == WsEvent::Kind::kData) {
        if (e->payload.empty() || e->payload.size() > limit) std::abort();
      } else if (e->payload.size() > ombrix::core::kWsMaxControlPayload) {
        std::abort();
      }
      out += e->payload.size();
      if (out > fed) std::abort();
      if (e->kind == WsEvent::Kind::kClose) ended = true;
    }
    if (ended && !reader.closed()) std::abort();
  }
  return 0;
}
