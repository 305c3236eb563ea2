// The VLESS outbound (no flow): the request ahead of the payload, the server's response head
// taken off the front; UDP as length-prefixed packets inside one stream per flow.
#include "core/framed_packets.h"
#include "core/outbound.h"
#include "core/proxy_stream.h"
#include "core/proxy_transport.h"
#include "core/vless.h"

namespace ombrix::core {

namespace {

constexpr const char* kHint = "wrong id?";

class Vless : public Outbound {
 public:
  Vless(const OutboundConfig& c, TrafficCounters counters)
      : Outbound(c, counters), transport_(config(), "vless") {}

  Task<base::Result<Upstream>> Dial(Target target) override {
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr stream, co_await Open(ProxyCommand::kTcp, target));
    auto ex = co_await asio::this_coro::executor;
    co_return Upstream{tcp::socket(ex), {}, std::move(stream), config().timeouts.conn_idle};
  }

  Task<base::Result<std::unique_ptr<PacketConn>>> DialPacket(Target target) override {
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr stream, co_await Open(ProxyCommand::kUdp, target));
    PacketFraming framing;
    framing.append = AppendLengthPacket;
    framing.parse = [](std::span<const char> in) -> base::Result<std::optional<Frame>> {
      auto packet = ParseLengthPacket(in);
      if (!packet.has_value()) return std::optional<Frame>();
      return std::optional<Frame>(Frame{packet->payload, packet->size});
    };
    co_return std::unique_ptr<PacketConn>(std::make_unique<FramedPackets>(
        std::move(stream), std::move(framing), transport_.what(), counters()));
  }

 private:
  Task<base::Result<StreamPtr>> Open(ProxyCommand command, const Target& target) {
    OMBRIX_CO_ASSIGN_OR_RETURN(std::string request,
                               VlessRequest(config().peers.front().uuid, command, target));
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr stream, co_await transport_.OpenWith(std::move(request)));
    co_return StreamPtr(std::make_unique<ProxyStream>(std::move(stream), transport_.what(), kHint,
                                                      ParseVlessResponse));
  }

  ProxyTransport transport_;
};

}  // namespace

std::unique_ptr<Outbound> MakeVlessOutbound(const OutboundConfig& c, TrafficCounters counters) {
  return std::make_unique<Vless>(c, counters);
}

}  // namespace ombrix::core
