// The trojan outbound: a request line inside TLS, then the payload; UDP as framed packets
// inside one stream per flow.
#include "core/framed_packets.h"
#include "core/outbound.h"
#include "core/proxy_stream.h"
#include "core/proxy_transport.h"
#include "core/trojan.h"

namespace ombrix::core {

namespace {

class Trojan : public Outbound {
 public:
  Trojan(const OutboundConfig& c, TrafficCounters counters)
      : Outbound(c, counters),
        transport_(config(), "trojan") {}

  Task<base::Result<Upstream>> Dial(Target target) override {
    auto stream = co_await Open(TrojanCommand::kConnect, target);
    if (!stream.ok()) co_return stream.error();
    auto ex = co_await asio::this_coro::executor;
    co_return Upstream{tcp::socket(ex), {},
                       std::make_unique<ProxyStream>(std::move(*stream), transport_.what(),
                                                     "wrong password?"),
                       config().timeouts.conn_idle};
  }

  Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target target) override {
    auto stream = co_await Open(TrojanCommand::kUdpAssociate, target);
    if (!stream.ok()) co_return stream.error();
    PacketFraming framing;
    framing.append = [target](std::span<const char> datagram, std::string& out) {
      return AppendTrojanPacket(target, datagram, out);
    };
    framing.parse = [](std::span<const char> in) -> base::Result<std::optional<Frame>> {
      OMBRIX_ASSIGN_OR_RETURN(auto packet, ParseTrojanPacket(in));
      if (!packet.has_value()) return std::optional<Frame>();
      return std::optional<Frame>(Frame{packet->payload, packet->size});
    };
    co_return std::unique_ptr<PacketConn>(std::make_unique<FramedPackets>(
        std::make_unique<ProxyStream>(std::move(*stream), transport_.what(), "wrong password?"),
        std::move(framing), transport_.what(), counters()));
  }

 private:
  Task<base::Result<StreamPtr>> Open(TrojanCommand command, const Target& target) {
    OMBRIX_CO_ASSIGN_OR_RETURN(
        std::string request, TrojanRequest(config().peers.front().password, command, target));
    co_return co_await transport_.OpenWith(std::move(request));
  }

  ProxyTransport transport_;
};

}  // namespace

std::unique_ptr<Outbound> MakeTrojanOutbound(const OutboundConfig& c, TrafficCounters counters) {
  return std::make_unique<Trojan>(c, counters);
}

}  // namespace ombrix::core
