#include "core/packet.h"

#include <algorithm>
#include <cstring>

namespace ombrix::core::packet {

namespace {

constexpr size_t kIpv4Min = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMin = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kIcmpHeader = 8;
constexpr uint8_t kDefaultTtl = 64;

uint16_t Load16Le(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Store16Le(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

ParseStatus ParseTransport(std::span<const uint8_t> ip, Parsed& out, bool gso) {
  size_t avail = out.end - out.l4;
  const uint8_t* t = ip.data() + out.l4;
  switch (out.proto) {
    case kTcp: {
      if (avail < kTcpMin) return ParseStatus::kTruncated;
      size_t len = size_t(t[12] >> 4) * 4;
      if (len < kTcpMin) return ParseStatus::kMalformed;
      if (len > avail) return ParseStatus::kTruncated;
      out.sport = Load16(t);
      out.dport = Load16(t + 2);
      out.tcp_flags = t[13];
      out.payload = out.l4 + len;
      return ParseStatus::kOk;
    }
    case kUdp: {
      if (avail < kUdpHeader) return ParseStatus::kTruncated;
      size_t len = Load16(t + 4);
      if (!gso) {
        if (len < kUdpHeader) return ParseStatus::kMalformed;
        if (len > avail) return ParseStatus::kTruncated;
        out.end = out.l4 + len;  // bytes past the datagram's own length are padding
      }
      out.sport = Load16(t);
      out.dport = Load16(t + 2);
      out.payload = out.l4 + kUdpHeader;
      return ParseStatus::kOk;
    }
    case kIcmp:
    case kIcmpV6:
      if ((out.proto == kIcmp) == out.v6) return ParseStatus::kUnsupported;
      if (avail < kIcmpHeader) return ParseStatus::kTruncated;
      out.icmp_type = t[0];
      out.icmp_code = t[1];
      out.payload = out.l4 + kIcmpHeader;
      return ParseStatus::kOk;
    default:
      return ParseStatus::kUnsupported;
  }
}

void PutIpHeader(std::string& out, bool v6, const Address& src, const Address& dst,
                 uint8_t proto, size_t l4_length) {
  if (v6) {
    uint8_t h[kIpv6Header] = {0x60};
    Store16(h + 4, uint16_t(l4_length));
    h[6] = proto;
    h[7] = kDefaultTtl;
    std::memcpy(h + 8, src.data(), 16);
    std::memcpy(h + 24, dst.data(), 16);
    out.append(reinterpret_cast<const char*>(h), sizeof h);
    return;
  }
  uint8_t h[kIpv4Min] = {0x45};
  Store16(h + 2, uint16_t(kIpv4Min + l4_length));
  h[6] = 0x40;  // don't fragment
  h[8] = kDefaultTtl;
  h[9] = proto;
  std::memcpy(h + 12, src.data(), 4);
  std::memcpy(h + 16, dst.data(), 4);
  Store16(h + 10, uint16_t(~Fold(Sum({h, sizeof h}))));
  out.append(reinterpret_cast<const char*>(h), sizeof h);
}

std::span<uint8_t> Bytes(std::string& s, size_t from = 0) {
  return {reinterpret_cast<uint8_t*>(s.data()) + from, s.size() - from};
}

// The transport checksum of the segment that starts at `l4` in `out`.
uint16_t TransportChecksum(const std::string& out, bool v6, size_t l4, uint8_t proto) {
  const auto* b = reinterpret_cast<const uint8_t*>(out.data());
  const uint8_t* src = b + (v6 ? 8 : 12);
  const uint8_t* dst = b + (v6 ? 24 : 16);
  uint32_t sum = Sum({b + l4, out.size() - l4});
  if (proto != kIcmp) sum += PseudoSum(v6, src, dst, proto, out.size() - l4);
  return uint16_t(~Fold(sum));
}

}  // namespace

VnetHeader VnetHeader::Read(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  h.hdr_len = Load16Le(p + 2);
  h.gso_size = Load16Le(p + 4);
  h.csum_start = Load16Le(p + 6);
  h.csum_offset = Load16Le(p + 8);
  return h;
}

void VnetHeader::Write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  Store16Le(p + 2, hdr_len);
  Store16Le(p + 4, gso_size);
  Store16Le(p + 6, csum_start);
  Store16Le(p + 8, csum_offset);
}

const char* StatusText(ParseStatus s) {
  switch (s) {
    case ParseStatus::kOk:
      return "ok";
    case ParseStatus::kTruncated:
      return "truncated";
    case ParseStatus::kMalformed:
      return "malformed";
    case ParseStatus::kFragment:
      return "fragment";
    case ParseStatus::kUnsupported:
      return "unsupported";
  }
  return "?";
}

ParseStatus Parse(std::span<const uint8_t> ip, Parsed& out, bool gso) {
  out = Parsed();
  if (ip.empty()) return ParseStatus::kTruncated;
  const uint8_t* h = ip.data();
  uint8_t version = h[0] >> 4;
  if (version == 4) {
    if (ip.size() < kIpv4Min) return ParseStatus::kTruncated;
    size_t ihl = size_t(h[0] & 0x0f) * 4;
    size_t total = Load16(h + 2);
    if (ihl < kIpv4Min || total < ihl) return ParseStatus::kMalformed;
    if (total > ip.size()) return ParseStatus::kTruncated;
    uint16_t frag = Load16(h + 6);
    if ((frag & 0x3fff) != 0) return ParseStatus::kFragment;  // more-fragments or an offset
    out.v6 = false;
    out.proto = h[9];
    out.l4 = ihl;
    out.end = total;
    std::memcpy(out.src.data(), h + 12, 4);
    std::memcpy(out.dst.data(), h + 16, 4);
  } else if (version == 6) {
    if (ip.size() < kIpv6Header) return ParseStatus::kTruncated;
    size_t total = kIpv6Header + Load16(h + 4);
    if (total > ip.size()) return ParseStatus::kTruncated;
    uint8_t next = h[6];
    if (next == 44) return ParseStatus::kFragment;
    out.v6 = true;
    out.proto = next;
    out.l4 = kIpv6Header;
    out.end = total;
    std::memcpy(out.src.data(), h + 8, 16);
    std::memcpy(out.dst.data(), h + 24, 16);
  } else {
    return ParseStatus::kMalformed;
  }
  return ParseTransport(ip, out, gso);
}

uint32_t Sum(std::span<const uint8_t> bytes, uint32_t sum) {
  uint64_t acc = sum;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const uint8_t* p = bytes.data() + i;
    acc += uint32_t(p[0] << 8 | p[1]) + uint32_t(p[2] << 8 | p[3]) + uint32_t(p[4] << 8 | p[5]) +
           uint32_t(p[6] << 8 | p[7]);
  }
  for (; i + 1 < bytes.size(); i += 2) acc += uint32_t(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) acc += uint32_t(bytes[i]) << 8;
  while (acc >> 32) acc = (acc & 0xffffffff) + (acc >> 32);
  uint32_t folded = uint32_t(acc & 0xffff) + uint32_t(acc >> 16 & 0xffff) + uint32_t(acc >> 32);
  return folded;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

uint32_t PseudoSum(bool v6, const uint8_t* src, const uint8_t* dst, uint8_t proto, size_t length) {
  size_t n = v6 ? 16 : 4;
  uint32_t sum = Sum({src, n});
  sum = Sum({dst, n}, sum);
  sum += proto;
  sum += uint32_t(length & 0xffff) + uint32_t(length >> 16);
  return sum;
}

uint16_t AdjustSum(uint16_t sum, std::span<const uint8_t> before, std::span<const uint8_t> after) {
  // sum' = sum + ~m + m' for every 16-bit word m that became m' (RFC 1624, eqn. 3).
  uint32_t acc = sum;
  for (size_t i = 0; i + 1 < before.size(); i += 2) {
    acc += uint16_t(~Load16(before.data() + i));
    acc += Load16(after.data() + i);
  }
  return Fold(acc);
}

uint16_t AdjustChecksum(uint16_t check, std::span<const uint8_t> before,
                        std::span<const uint8_t> after) {
  return uint16_t(~AdjustSum(uint16_t(~check), before, after));
}

void Rewrite(uint8_t* ip, const Parsed& p, const Endpoint& src, const Endpoint& dst,
             bool partial) {
  size_t n = p.addr_len();
  // Old and new addresses and ports side by side, as the checksums see them.
  uint8_t before[36], after[36];
  uint8_t* saddr = ip + (p.v6 ? 8 : 12);
  uint8_t* daddr = ip + (p.v6 ? 24 : 16);
  std::memcpy(before, saddr, n);
  std::memcpy(before + n, daddr, n);
  std::memcpy(after, src.addr.data(), n);
  std::memcpy(after + n, dst.addr.data(), n);
  uint8_t* l4 = ip + p.l4;
  std::memcpy(before + 2 * n, l4, 4);
  Store16(after + 2 * n, src.port);
  Store16(after + 2 * n + 2, dst.port);

  std::memcpy(saddr, after, n);
  std::memcpy(daddr, after + n, n);
  std::memcpy(l4, after + 2 * n, 4);
  if (!p.v6) {
    uint16_t check = AdjustChecksum(Load16(ip + 10), {before, 2 * n}, {after, 2 * n});
    Store16(ip + 10, check);
  }
  uint8_t* check_at = l4 + (p.proto == kTcp ? 16 : 6);
  uint16_t check = Load16(check_at);
  if (partial) {
    // The device adds the ports itself when it finishes the sum; only the pseudo-header's
    // addresses are in the field now.
    Store16(check_at, AdjustSum(check, {before, 2 * n}, {after, 2 * n}));
    return;
  }
  if (p.proto == kUdp && !p.v6 && check == 0) return;  // sent without a checksum
  check = AdjustChecksum(check, {before, 2 * n + 4}, {after, 2 * n + 4});
  if (p.proto == kUdp && check == 0) check = 0xffff;
  Store16(check_at, check);
}

std::string BuildUdp(bool v6, const Endpoint& src, const Endpoint& dst,
                     std::span<const uint8_t> payload) {
  std::string out;
  size_t l4_len = kUdpHeader + payload.size();
  out.reserve((v6 ? kIpv6Header : kIpv4Min) + l4_len);
  PutIpHeader(out, v6, src.addr, dst.addr, kUdp, l4_len);
  size_t l4 = out.size();
  uint8_t u[kUdpHeader] = {};
  Store16(u, src.port);
  Store16(u + 2, dst.port);
  Store16(u + 4, uint16_t(l4_len));
  out.append(reinterpret_cast<const char*>(u), sizeof u);
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  uint16_t check = TransportChecksum(out, v6, l4, kUdp);
  Store16(Bytes(out, l4 + 6).data(), check == 0 ? 0xffff : check);
  return out;
}

std::string BuildPortUnreachable(std::span<const uint8_t> offending, const Parsed& p) {
  // As much of the offending packet as keeps the message within the minimum MTU.
  size_t header = p.v6 ? kIpv6Header : kIpv4Min;
  size_t room = (p.v6 ? 1280 : 576) - header - kIcmpHeader;
  size_t quoted = std::min({offending.size(), p.end, room});
  std::string out;
  PutIpHeader(out, p.v6, p.dst, p.src, p.v6 ? kIcmpV6 : kIcmp, kIcmpHeader + quoted);
  size_t l4 = out.size();
  uint8_t m[kIcmpHeader] = {};
  m[0] = p.v6 ? 1 : 3;  // destination unreachable
  m[1] = p.v6 ? 4 : 3;  // port unreachable
  out.append(reinterpret_cast<const char*>(m), sizeof m);
  out.append(reinterpret_cast<const char*>(offending.data()), quoted);
  Store16(Bytes(out, l4 + 2).data(), TransportChecksum(out, p.v6, l4, p.v6 ? kIcmpV6 : kIcmp));
  return out;
}

std::string BuildEchoReply(std::span<const uint8_t> request, const Parsed& p) {
  bool echo = p.v6 ? p.proto == kIcmpV6 && p.icmp_type == 128 : p.proto == kIcmp && p.icmp_type == 8;
  if (!echo || p.icmp_code != 0) return {};
  std::string out;
  size_t body = p.end - p.l4;
  PutIpHeader(out, p.v6, p.dst, p.src, p.proto, body);
  size_t l4 = out.size();
  out.append(reinterpret_cast<const char*>(request.data() + p.l4), body);
  uint8_t* m = Bytes(out, l4).data();
  m[0] = p.v6 ? 129 : 0;
  Store16(m + 2, 0);
  Store16(m + 2, TransportChecksum(out, p.v6, l4, p.proto));
  return out;
}

std::string BuildReset(std::span<const uint8_t> segment, const Parsed& p) {
  if (p.proto != kTcp || (p.tcp_flags & kTcpRst) != 0) return {};
  const uint8_t* t = segment.data() + p.l4;
  uint8_t r[kTcpMin] = {};
  Store16(r, p.dport);
  Store16(r + 2, p.sport);
  r[12] = 5 << 4;
  if ((p.tcp_flags & kTcpAck) != 0) {
    std::memcpy(r + 4, t + 8, 4);  // our sequence number is what it acknowledged
    r[13] = kTcpRst;
  } else {
    uint32_t seq = uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7];
    uint32_t ack = seq + uint32_t(p.end - p.payload) + ((p.tcp_flags & kTcpSyn) ? 1 : 0) +
                   ((p.tcp_flags & kTcpFin) ? 1 : 0);
    for (int i = 0; i < 4; ++i) r[8 + i] = uint8_t(ack >> (24 - 8 * i));
    r[13] = kTcpRst | kTcpAck;
  }
  std::string out;
  PutIpHeader(out, p.v6, p.dst, p.src, kTcp, sizeof r);
  size_t l4 = out.size();
  out.append(reinterpret_cast<const char*>(r), sizeof r);
  Store16(Bytes(out, l4 + 16).data(), TransportChecksum(out, p.v6, l4, kTcp));
  return out;
}

}  // namespace ombrix::core::packet
