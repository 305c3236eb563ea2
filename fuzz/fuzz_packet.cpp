// Any bytes as a frame from the tunnel device: parsed, and when they parse, rewritten and
// answered the way the tun inbound does; the results must parse again.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/packet.h"

using namespace ombrix::core::packet;

namespace {

void MustParse(const std::string& bytes) {
  if (bytes.empty()) return;
  Parsed p;
  auto b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (Parse({b, bytes.size()}, p) != ParseStatus::kOk) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= VnetHeader::kSize) (void)VnetHeader::Read(data);
  for (bool gso : {false, true}) {
    std::vector<uint8_t> ip(data, data + size);
    Parsed p;
    if (Parse(ip, p, gso) != ParseStatus::kOk) continue;
    if (p.end > ip.size()) std::abort();
    std::span<const uint8_t> whole(ip.data(), p.end);
    MustParse(BuildEchoReply(whole, p));
    MustParse(BuildReset(whole, p));
    if (p.proto == kUdp) {
      MustParse(BuildPortUnreachable(whole, p));
      MustParse(BuildUdp(p.v6, {p.dst, p.dport}, {p.src, p.sport}, whole.subspan(p.payload)));
    }
    if (p.proto == kTcp || p.proto == kUdp) {
      Endpoint a{p.dst, 1234}, b{p.src, 80};
      Rewrite(ip.data(), p, a, b, gso);
      Parsed q;
      if (Parse(std::span<const uint8_t>(ip.data(), ip.size()), q, gso) != ParseStatus::kOk) {
        std::abort();
      }
    }
  }
  return 0;
}
