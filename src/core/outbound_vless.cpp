// The VLESS outbound: the request ahead of the payload, the server's response head taken
// off the front; UDP as length-prefixed packets inside one stream per flow. With the Vision
// flow a TCP stream also pads its first packets and may leave the outer TLS (see
// vless_vision_stream.h); UDP goes without the flow, as the flow's servers take it.
#include "core/framed_packets.h"
#include "core/outbound.h"
#include "core/proxy_stream.h"
#include "core/proxy_transport.h"
#include "core/raw_switch.h"
#include "core/vless.h"
#include "core/vless_vision_stream.h"

namespace ombrix::core {

namespace {

constexpr const char* kHint = "wrong id?";
constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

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
    // QUIC would go padded through TLS in TLS: slow, and easy to tell apart.
    if (config().peers.front().flow == VlessFlow::kVision && target.port == 443) {
      co_return base::Errorf("{}: flow \"xtls-rprx-vision\" refuses UDP to port 443 (QUIC); "
                             "\"xtls-rprx-vision-udp443\" lets it through",
                             transport_.what());
    }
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
    const ProxyPeer& peer = config().peers.front();
    bool vision = peer.flow != VlessFlow::kNone && command == ProxyCommand::kTcp;
    OMBRIX_CO_ASSIGN_OR_RETURN(
        std::string request,
        VlessRequest(peer.uuid, command, target, vision ? kVisionFlow : std::string_view()));
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr stream, co_await transport_.OpenWith(std::move(request)));
    // The configuration lets the flow run on TLS straight over TCP only.
    auto* raw = vision ? dynamic_cast<RawSwitch*>(stream.get()) : nullptr;
    // Before the server's first byte is read: the switch must see every record's end.
    if (raw != nullptr) raw->ReadOneRecordAtATime(true);
    stream = std::make_unique<ProxyStream>(std::move(stream), transport_.what(), kHint,
                                           ParseVlessResponse);
    if (vision) {
      stream = MakeVisionStream(std::move(stream), raw, peer.uuid, transport_.what());
    }
    co_return stream;
  }

  ProxyTransport transport_;
};

}  // namespace

std::unique_ptr<Outbound> MakeVlessOutbound(const OutboundConfig& c, TrafficCounters counters) {
  return std::make_unique<Vless>(c, counters);
}

}  // namespace ombrix::core
