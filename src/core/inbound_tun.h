// The tunnel inbound. TCP is carried by the kernel's own stack: packets read from the device
// are rewritten through the NAT towards our listener on the tunnel address and the listener's
// answers rewritten back, so each connection arrives as an ordinary accept and is routed with
// its original destination. UDP is relayed per flow through the outbound the routing picks.
// ICMP echo to the tunnel's peer address is answered; other ICMP is dropped.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/inbound.h"
#include "core/nat.h"
#include "core/packet.h"
#include "core/tun_device.h"

namespace ombrix::core {

inline constexpr std::chrono::milliseconds kSniffWait{200};
inline constexpr std::chrono::seconds kUdpIdle{60};
inline constexpr std::chrono::seconds kDnsIdle{10};

class TunInbound {
 public:
  TunInbound(Loops& loops, const InboundConfig& config, InboundContext ctx);
  ~TunInbound();

  // Opens the device and the listeners.
  base::Error Listen();
  void Serve();
  void Stop();
  // Closes everything at once; for when the loops no longer run. The inbound itself must
  // outlive the loops, whose unfinished connections still refer to it as they go.
  void Release();
  const std::string& tag() const { return ctx_.tag; }

  // The address that stands in for every destination towards our listener: the other host
  // address next to the tunnel's own (…1 gives …2, …2 gives …1).
  static packet::Address StandIn(const packet::Address& own, bool v6);

 private:
  struct UdpFlow;
  using UdpKey = std::pair<packet::Endpoint, packet::Endpoint>;  // client, target
  struct UdpKeyLess {
    bool operator()(const UdpKey& a, const UdpKey& b) const;
  };

  void CloseAll();
  Task<void> ReadLoop();
  Task<void> ExpireLoop();
  Task<void> AcceptLoop(tcp::acceptor& acceptor);
  Task<void> HandleTcp(tcp::socket client);
  void OnPacket(uint8_t* frame, size_t size);
  void OnTcp(uint8_t* ip, const packet::Parsed& p, const packet::VnetHeader& vh);
  void OnUdp(const uint8_t* ip, const packet::Parsed& p, const packet::VnetHeader& vh);
  Task<void> RunUdpFlow(std::shared_ptr<UdpFlow> flow);
  // Writes one IP packet to the device (with an empty offload header when there is one).
  void WritePacket(std::string_view ip);
  void WriteFrame(const uint8_t* frame, size_t size);

  Loops& loops_;
  InboundConfig config_;
  InboundContext ctx_;
  TunDevice dev_;
  std::unique_ptr<asio::posix::stream_descriptor> stream_;
  std::vector<tcp::acceptor> acceptors_;
  uint16_t listen_port_[2] = {0, 0};  // IPv4, IPv6
  Nat nat_;
  std::map<UdpKey, std::shared_ptr<UdpFlow>, UdpKeyLess> udp_;  // on the first loop only
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t dropped_ = 0;
};

}  // namespace ombrix::core
