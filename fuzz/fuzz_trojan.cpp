// Any bytes as what a trojan server sends inside a UDP flow: each packet parsed must lie
// within the input, and framing it again must give the same bytes.
#include <cstdlib>
#include <span>
#include <string>

#include "core/trojan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const char> rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto p = ombrix::core::ParseTrojanPacket(rest);
    if (!p.ok() || !p->has_value()) break;
    const auto& packet = **p;
    if (packet.size == 0 || packet.size > rest.size()) std::abort();
    std::string again;
    // A source such as an empty domain parses but is not ours to write again.
    if (!ombrix::core::AppendTrojanPacket(packet.source, packet.payload, again).ok()) break;
    auto reparsed = ombrix::core::ParseTrojanPacket(again);
    if (!reparsed.ok() || !reparsed->has_value() || (*reparsed)->payload != packet.payload) {
      std::abort();
    }
    rest = rest.subspan(packet.size);
  }
  return 0;
}
