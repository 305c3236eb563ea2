// IP packets as the tunnel device carries them: the offload header in front, IPv4 or IPv6,
// and the TCP, UDP or ICMP header behind. Parsing checks every length against the bytes at
// hand, since any local program can write anything into the tunnel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ombrix::core::packet {

inline constexpr uint8_t kIcmp = 1;
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
inline constexpr uint8_t kIcmpV6 = 58;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// The virtio-net header in front of each packet when the device does offloads. Its fields are
// little-endian (the device's native order on the hosts we build for).
struct VnetHeader {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoUdpL4 = 5;
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VnetHeader Read(const uint8_t* p);
  void Write(uint8_t* p) const;
  uint8_t gso() const { return gso_type & ~kGsoEcn; }
};

using Address = std::array<uint8_t, 16>;  // IPv4 in the first four bytes

// What Parse found. Offsets count from the start of the IP header.
struct Parsed {
  bool v6 = false;
  uint8_t proto = 0;
  size_t l4 = 0;       // offset of the TCP, UDP or ICMP header
  size_t payload = 0;  // offset of the transport payload
  size_t end = 0;      // the IP packet's length by its own header
  Address src{}, dst{};
  uint16_t sport = 0, dport = 0;  // TCP and UDP
  uint8_t tcp_flags = 0;
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;

  size_t addr_len() const { return v6 ? 16 : 4; }
};

enum class ParseStatus {
  kOk,
  kTruncated,    // a length points past the bytes at hand
  kMalformed,    // a version, header length or field that cannot be
  kFragment,     // a fragment (never reassembled: the kernel's own traffic does not need it)
  kUnsupported,  // another transport, or IPv6 extension headers we do not walk
};
const char* StatusText(ParseStatus s);

// `gso` tells that the packet is an offload super-packet, whose UDP length field may describe
// one segment rather than the whole.
ParseStatus Parse(std::span<const uint8_t> ip, Parsed& out, bool gso = false);

// The Internet checksum (RFC 1071) over bytes, added to `sum`, not yet folded.
uint32_t Sum(std::span<const uint8_t> bytes, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);
// The sum of the pseudo-header of a TCP or UDP segment (RFC 768, RFC 8200 section 8.1).
uint32_t PseudoSum(bool v6, const uint8_t* src, const uint8_t* dst, uint8_t proto, size_t length);

// Incremental updates (RFC 1624): the 16-bit-aligned `before` became `after` somewhere the
// checksum covers. AdjustChecksum updates a checksum field (the complement of the sum);
// AdjustSum updates a field that holds the plain sum, as a field left for the device to
// finish does.
uint16_t AdjustSum(uint16_t sum, std::span<const uint8_t> before, std::span<const uint8_t> after);
uint16_t AdjustChecksum(uint16_t check, std::span<const uint8_t> before,
                        std::span<const uint8_t> after);

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Where an address and port sit in a packet's headers.
struct Endpoint {
  Address addr{};
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Sets the source and destination of a TCP or UDP packet in place and keeps every checksum
// right: the IPv4 header's, and the transport's, whether complete or left for the device to
// finish (`partial`).
void Rewrite(uint8_t* ip, const Parsed& p, const Endpoint& src, const Endpoint& dst, bool partial);

// A UDP datagram from `src` to `dst` with full checksums.
std::string BuildUdp(bool v6, const Endpoint& src, const Endpoint& dst,
                     std::span<const uint8_t> payload);
// "Port unreachable" back to the sender of `offending` (the whole IP packet of a datagram),
// from that datagram's destination.
std::string BuildPortUnreachable(std::span<const uint8_t> offending, const Parsed& p);
// The echo reply to an ICMP or ICMPv6 echo request, or empty when `p` is none.
std::string BuildEchoReply(std::span<const uint8_t> request, const Parsed& p);
// A reset for a TCP segment that belongs to no connection (RFC 9293 section 3.10.7.1), from
// its destination to its source.
std::string BuildReset(std::span<const uint8_t> segment, const Parsed& p);

}  // namespace ombrix::core::packet
