// Any bytes as what a VLESS or VMess server sends back: the response heads, the VMess body
// chunks under each security and the length-prefixed UDP packets must never read outside the
// input, and whatever they hand out must lie within it.
#include <cstdlib>
#include <span>
#include <string>

#include "core/vless.h"
#include "core/vmess.h"

using namespace ombrix::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const char> in(reinterpret_cast<const char*>(data), size);
  auto head = ParseVlessResponse(in);
  if (head.ok() && head->has_value() && **head > size) std::abort();
  for (std::span<const char> rest = in; !rest.empty();) {
    auto packet = ParseLengthPacket(rest);
    if (!packet.has_value()) break;
    if (packet->size > rest.size() || packet->payload.size() + 2 != packet->size) std::abort();
    rest = rest.subspan(packet->size);
  }
  static const VmessSecurity kAll[] = {VmessSecurity::kAes128Gcm, VmessSecurity::kChacha20Poly1305,
                                       VmessSecurity::kNone, VmessSecurity::kZero};
  VmessSession session;
  session.key = std::string(16, 'k');
  session.iv = std::string(16, 'i');
  auto response = OpenVmessResponse(session, in);
  if (response.ok() && response->has_value() && **response > size) std::abort();
  for (VmessSecurity security : kAll) {
    session.security = security;
    VmessChunkReader reader(session, session.key, session.iv);
    size_t half = size / 2;
    reader.Push(in.first(half));
    size_t total = 0;
    for (int round = 0; round < 2; ++round) {
      for (;;) {
        auto chunk = reader.Next();
        if (!chunk.ok() || !chunk->has_value() || reader.ended()) break;
        total += (*chunk)->size();
      }
      reader.Push(in.subspan(half));
    }
    if (total > size) std::abort();
  }
  return 0;
}
