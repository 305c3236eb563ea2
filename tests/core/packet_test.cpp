// Packet parsing, checksums and rewriting of what the tunnel device carries.
#include "core/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/nat.h"

namespace ombrix::core::packet {
namespace {

using Bytes = std::vector<uint8_t>;

// A checksum written the slow, obvious way, to check the fast one against.
uint16_t ReferenceChecksum(const Bytes& b, size_t from, size_t to, uint32_t sum = 0) {
  for (size_t i = from; i < to; i += 2) {
    uint16_t word = uint16_t(b[i] << 8);
    if (i + 1 < to) word |= b[i + 1];
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return uint16_t(~sum);
}

uint32_t ReferencePseudo(const Bytes& b, bool v6, size_t l4_len, uint8_t proto) {
  uint32_t sum = 0;
  size_t n = v6 ? 16 : 4, at = v6 ? 8 : 12;
  for (size_t i = at; i < at + 2 * n; i += 2) sum += uint16_t(b[i] << 8 | b[i + 1]);
  return sum + proto + uint32_t(l4_len);
}

// True when every checksum of the packet is right, recomputed from scratch.
bool ChecksumsHold(const Bytes& b, bool v6, uint8_t proto, size_t l4) {
  if (!v6 && ReferenceChecksum(b, 0, l4) != 0) return false;
  uint32_t pseudo = proto == kIcmp ? 0 : ReferencePseudo(b, v6, b.size() - l4, proto);
  return ReferenceChecksum(b, l4, b.size(), pseudo) == 0;
}

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Address{a, b, c, d}; }
Address V6(uint8_t last) {
  Address a{0x20, 0x01, 0x0d, 0xb8};
  a[15] = last;
  return a;
}

// An IPv4 or IPv6 packet with a TCP (SYN) or UDP header and `payload`, checksums right.
Bytes Make(bool v6, uint8_t proto, Endpoint src, Endpoint dst, std::string payload) {
  size_t ip = v6 ? 40 : 20, l4h = proto == kTcp ? 20 : 8;
  Bytes b(ip + l4h + payload.size());
  if (v6) {
    b[0] = 0x60;
    Store16(&b[4], uint16_t(l4h + payload.size()));
    b[6] = proto;
    b[7] = 64;
    std::memcpy(&b[8], src.addr.data(), 16);
    std::memcpy(&b[24], dst.addr.data(), 16);
  } else {
    b[0] = 0x45;
    Store16(&b[2], uint16_t(b.size()));
    b[8] = 64;
    b[9] = proto;
    std::memcpy(&b[12], src.addr.data(), 4);
    std::memcpy(&b[16], dst.addr.data(), 4);
  }
  uint8_t* t = &b[ip];
  Store16(t, src.port);
  Store16(t + 2, dst.port);
  if (proto == kTcp) {
    Store16(t + 4, 0x1234);
    Store16(t + 6, 0x5678);
    t[12] = 5 << 4;
    t[13] = kTcpSyn;
    Store16(t + 14, 65535);
  } else {
    Store16(t + 4, uint16_t(l4h + payload.size()));
  }
  std::memcpy(t + l4h, payload.data(), payload.size());
  if (!v6) Store16(&b[10], ReferenceChecksum(b, 0, ip));
  uint16_t check = ReferenceChecksum(b, ip, b.size(), ReferencePseudo(b, v6, b.size() - ip, proto));
  Store16(t + (proto == kTcp ? 16 : 6), check);
  return b;
}

Parsed MustParse(const Bytes& b) {
  Parsed p;
  EXPECT_EQ(Parse(b, p), ParseStatus::kOk);
  return p;
}

TEST(Checksum, MatchesTheWorkedExampleAndOddLengths) {
  // RFC 1071 section 3's example sums to 0xddf2.
  Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Fold(Sum(rfc)), 0xddf2);
  for (size_t n : {1, 3, 7, 9, 15, 17, 1499}) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(uint16_t(~Fold(Sum(b))), ReferenceChecksum(b, 0, n)) << n;
  }
}

TEST(Rewrite, KeepsEveryChecksumRight) {
  struct Case {
    bool v6;
    uint8_t proto;
    size_t payload;
  };
  const Case cases[] = {{false, kTcp, 0},  {false, kTcp, 1001}, {false, kUdp, 0},
                        {false, kUdp, 77}, {true, kTcp, 0},     {true, kTcp, 513},
                        {true, kUdp, 1},   {true, kUdp, 1400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "v6=" << c.v6 << " proto=" << int(c.proto) << " payload=" << c.payload);
    Endpoint from{c.v6 ? V6(1) : V4(10, 0, 0, 2), 40000};
    Endpoint to{c.v6 ? V6(2) : V4(93, 184, 216, 34), 443};
    Bytes b = Make(c.v6, c.proto, from, to, std::string(c.payload, 'q'));
    ASSERT_TRUE(ChecksumsHold(b, c.v6, c.proto, c.v6 ? 40 : 20));
    Parsed p = MustParse(b);
    Endpoint nsrc{c.v6 ? V6(0xfe) : V4(198, 18, 0, 2), 10007};
    Endpoint ndst{c.v6 ? V6(0xfd) : V4(198, 18, 0, 1), 61000};
    Rewrite(b.data(), p, nsrc, ndst, false);
    Parsed q = MustParse(b);
    EXPECT_EQ(q.src, nsrc.addr);
    EXPECT_EQ(q.dst, ndst.addr);
    EXPECT_EQ(q.sport, nsrc.port);
    EXPECT_EQ(q.dport, ndst.port);
    EXPECT_TRUE(ChecksumsHold(b, c.v6, c.proto, q.l4));
    // And back again restores the very bytes.
    Bytes round = Make(c.v6, c.proto, from, to, std::string(c.payload, 'q'));
    Rewrite(b.data(), q, from, to, false);
    EXPECT_EQ(b, round);
  }
}

TEST(Rewrite, LeavesAnAbsentUdpChecksumAbsent) {
  Bytes b = Make(false, kUdp, {V4(10, 0, 0, 2), 5353}, {V4(10, 0, 0, 9), 53}, "abc");
  Store16(&b[26], 0);
  Rewrite(b.data(), MustParse(b), {V4(1, 2, 3, 4), 1}, {V4(5, 6, 7, 8), 2}, false);
  EXPECT_EQ(Load16(&b[26]), 0);
  EXPECT_EQ(ReferenceChecksum(b, 0, 20), 0);
}

TEST(Rewrite, AdjustsAPartialChecksumForTheNewAddressesOnly) {
  // A device that offloads leaves the pseudo-header sum in the field and finishes it later
  // over the segment's own bytes, ports included.
  for (bool v6 : {false, true}) {
    Bytes b = Make(v6, kTcp, {v6 ? V6(1) : V4(10, 0, 0, 2), 40000},
                   {v6 ? V6(2) : V4(10, 0, 0, 9), 80}, std::string(3000, 'z'));
    size_t l4 = v6 ? 40 : 20;
    auto partial = [&] { return Fold(ReferencePseudo(b, v6, b.size() - l4, kTcp)); };
    Store16(&b[l4 + 16], partial());
    Rewrite(b.data(), MustParse(b), {v6 ? V6(7) : V4(198, 18, 0, 2), 10001},
            {v6 ? V6(8) : V4(198, 18, 0, 1), 61000}, true);
    EXPECT_EQ(Load16(&b[l4 + 16]), partial()) << v6;
  }
}

TEST(Parse, RefusesWhatDoesNotAddUp) {
  const Bytes good4 = Make(false, kTcp, {V4(10, 0, 0, 2), 1}, {V4(10, 0, 0, 9), 2}, "xy");
  const Bytes good6 = Make(true, kUdp, {V6(1), 1}, {V6(2), 2}, "xy");
  struct Case {
    const char* what;
    Bytes bytes;
    ParseStatus want;
  };
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  const Case cases[] = {
      {"empty", {}, ParseStatus::kTruncated},
      {"short ipv4 header", cut(good4, 19), ParseStatus::kTruncated},
      {"version 5", with(good4, 0, 0x55), ParseStatus::kMalformed},
      {"header length under 20", with(good4, 0, 0x44), ParseStatus::kMalformed},
      {"total length past the bytes", cut(good4, 41), ParseStatus::kTruncated},
      {"total length under the header", with(with(good4, 2, 0), 3, 10), ParseStatus::kMalformed},
      {"more fragments", with(good4, 6, 0x20), ParseStatus::kFragment},
      {"a fragment offset", with(good4, 7, 0x01), ParseStatus::kFragment},
      {"tcp data offset under 20", with(good4, 32, 0x40), ParseStatus::kMalformed},
      {"tcp data offset past the packet", with(good4, 32, 0xf0), ParseStatus::kTruncated},
      {"another transport", with(good4, 9, 47), ParseStatus::kUnsupported},
      {"icmpv6 inside ipv4", with(good4, 9, kIcmpV6), ParseStatus::kUnsupported},
      {"short ipv6 header", cut(good6, 39), ParseStatus::kTruncated},
      {"ipv6 payload past the bytes", cut(good6, 49), ParseStatus::kTruncated},
      {"ipv6 fragment header", with(good6, 6, 44), ParseStatus::kFragment},
      {"ipv6 hop-by-hop options", with(good6, 6, 0), ParseStatus::kUnsupported},
      {"udp length under 8", with(with(good6, 44, 0), 45, 7), ParseStatus::kMalformed},
      {"udp length past the packet", with(with(good6, 44, 0), 45, 11), ParseStatus::kTruncated},
  };
  for (const auto& c : cases) {
    Parsed p;
    EXPECT_EQ(Parse(c.bytes, p), c.want) << c.what;
  }
}

TEST(Parse, ReadsTheHeadersAndIgnoresPaddingPastTheDatagram) {
  Bytes b = Make(false, kUdp, {V4(10, 0, 0, 2), 5353}, {V4(10, 0, 0, 9), 53}, "hello");
  Bytes padded = b;
  padded.resize(b.size() + 6, 0xee);  // as short frames arrive padded
  Store16(&padded[2], uint16_t(padded.size()));
  Parsed p = MustParse(padded);
  EXPECT_EQ(p.proto, kUdp);
  EXPECT_EQ(p.sport, 5353);
  EXPECT_EQ(p.dport, 53);
  EXPECT_EQ(p.end - p.payload, 5u);
  // Inside an offload super-packet the UDP length tells one segment, not the whole.
  Bytes gso =
      Make(false, kUdp, {V4(10, 0, 0, 2), 1}, {V4(10, 0, 0, 9), 443}, std::string(4000, 'g'));
  Store16(&gso[24], 1208);
  Parsed g;
  ASSERT_EQ(Parse(gso, g, true), ParseStatus::kOk);
  EXPECT_EQ(g.end, gso.size());
}

TEST(Build, AnswersAreWellFormedAndGoBackToTheSender) {
  Endpoint client{V4(10, 0, 0, 2), 40000}, server{V4(10, 0, 0, 9), 53};
  Bytes query = Make(false, kUdp, client, server, std::string(1000, 'd'));
  Parsed qp = MustParse(query);

  std::string udp = BuildUdp(false, server, client, std::span<const uint8_t>(query).subspan(28));
  Bytes u(udp.begin(), udp.end());
  Parsed up = MustParse(u);
  EXPECT_EQ(up.src, server.addr);
  EXPECT_EQ(up.dport, client.port);
  EXPECT_TRUE(ChecksumsHold(u, false, kUdp, 20));

  std::string icmp = BuildPortUnreachable(query, qp);
  Bytes ic(icmp.begin(), icmp.end());
  Parsed ip = MustParse(ic);
  EXPECT_EQ(ip.proto, kIcmp);
  EXPECT_EQ(ip.icmp_type, 3);
  EXPECT_EQ(ip.icmp_code, 3);
  EXPECT_EQ(ip.dst, client.addr);
  EXPECT_LE(ic.size(), 576u);  // quoted no further than the minimum MTU allows
  EXPECT_TRUE(ChecksumsHold(ic, false, kIcmp, 20));

  Bytes v6q = Make(true, kUdp, {V6(1), 9}, {V6(2), 443}, std::string(2000, 'd'));
  std::string icmp6 = BuildPortUnreachable(v6q, MustParse(v6q));
  Bytes ic6(icmp6.begin(), icmp6.end());
  EXPECT_LE(ic6.size(), 1280u);
  EXPECT_TRUE(ChecksumsHold(ic6, true, kIcmpV6, 40));
}

TEST(Build, EchoRepliesOnlyToEchoRequests) {
  for (bool v6 : {false, true}) {
    Bytes req = Make(v6, kUdp, {v6 ? V6(1) : V4(10, 0, 0, 2), 0}, {v6 ? V6(2) : V4(10, 0, 0, 1), 0},
                     "ping-data");
    size_t l4 = v6 ? 40 : 20;
    uint8_t proto = v6 ? kIcmpV6 : kIcmp;
    req[v6 ? 6 : 9] = proto;
    req[l4] = v6 ? 128 : 8;  // echo request
    req[l4 + 1] = 0;
    Store16(&req[l4 + 2], 0);
    if (!v6) Store16(&req[10], 0), Store16(&req[10], ReferenceChecksum(req, 0, 20));
    std::string reply = BuildEchoReply(req, MustParse(req));
    Bytes r(reply.begin(), reply.end());
    Parsed rp = MustParse(r);
    EXPECT_EQ(rp.icmp_type, v6 ? 129 : 0);
    EXPECT_EQ(rp.dst, MustParse(req).src);
    EXPECT_TRUE(std::equal(r.begin() + long(l4) + 4, r.end(), req.begin() + long(l4) + 4));
    EXPECT_TRUE(ChecksumsHold(r, v6, proto, l4));
    // A reply is not answered again: that would loop.
    EXPECT_TRUE(BuildEchoReply(r, rp).empty());
  }
}

TEST(Build, ResetAcknowledgesAStraySyn) {
  Bytes syn = Make(false, kTcp, {V4(10, 0, 0, 2), 40000}, {V4(10, 0, 0, 9), 80}, "");
  Parsed sp = MustParse(syn);
  std::string rst = BuildReset(syn, sp);
  Bytes r(rst.begin(), rst.end());
  Parsed rp = MustParse(r);
  EXPECT_EQ(rp.tcp_flags, kTcpRst | kTcpAck);
  EXPECT_EQ(rp.dport, 40000);
  uint32_t ack = uint32_t(Load16(&r[28])) << 16 | Load16(&r[30]);
  EXPECT_EQ(ack, 0x12345678u + 1);
  EXPECT_TRUE(ChecksumsHold(r, false, kTcp, 20));
  EXPECT_TRUE(BuildReset(r, rp).empty());  // never a reset for a reset
}

}  // namespace
}  // namespace ombrix::core::packet

namespace ombrix::core {
namespace {

using packet::Endpoint;

TEST(Nat, HandsOutPortsPerFlowAndRestsThemAfterUse) {
  Nat nat(10000, 10001);  // two ports, to see exhaustion and reuse
  auto t0 = Nat::Clock::time_point() + std::chrono::hours(1);
  Endpoint a{{10, 0, 0, 2}, 40000}, b{{10, 0, 0, 2}, 40001}, c{{10, 0, 0, 2}, 40002};
  Endpoint dst{{93, 184, 216, 34}, 443};

  EXPECT_FALSE(nat.Outgoing(false, a, dst, false, t0)) << "only a SYN opens a flow";
  auto pa = nat.Outgoing(false, a, dst, true, t0);
  auto pb = nat.Outgoing(false, b, dst, true, t0);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, *pb);
  EXPECT_EQ(nat.Outgoing(false, a, dst, false, t0), pa);  // the same flow keeps its port
  EXPECT_EQ(nat.Outgoing(false, a, dst, true, t0), pa);   // a retransmitted SYN too
  EXPECT_FALSE(nat.Outgoing(false, c, dst, true, t0)) << "no port is free";
  EXPECT_TRUE(nat.Outgoing(true, c, dst, true, t0)) << "each family has its own ports";

  auto flow = nat.Lookup(false, *pa);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->client, a);
  EXPECT_EQ(flow->target, dst);
  EXPECT_FALSE(nat.Incoming(false, 9999, t0));

  // An ended flow keeps its entry while it rests, so its last packets still find their way,
  // and its port is not given to anyone else until the rest is over.
  nat.Ended(false, *pa, t0);
  nat.Expire(t0 + std::chrono::seconds(30));
  EXPECT_TRUE(nat.Incoming(false, *pa, t0 + std::chrono::seconds(30)));
  nat.Expire(t0 + Nat::kRest + std::chrono::seconds(31));
  EXPECT_FALSE(nat.Incoming(false, *pa, t0 + Nat::kRest));
  auto pc = nat.Outgoing(false, c, dst, true, t0 + Nat::kRest + std::chrono::seconds(31));
  EXPECT_EQ(pc, pa);
}

TEST(Nat, ANewSynAfterTheEngineClosedStartsAFreshFlow) {
  Nat nat(20000, 20010);
  auto t0 = Nat::Clock::time_point() + std::chrono::hours(1);
  Endpoint a{{10, 0, 0, 2}, 40000}, dst{{10, 0, 0, 9}, 80};
  auto first = nat.Outgoing(false, a, dst, true, t0);
  ASSERT_TRUE(first);
  nat.Lookup(false, *first);
  nat.Ended(false, *first, t0);
  EXPECT_EQ(nat.Outgoing(false, a, dst, false, t0), first) << "closing packets still pass";
  auto second = nat.Outgoing(false, a, dst, true, t0);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(nat.active(), 1u);
}

TEST(Nat, ForgetsSynsNobodyAcceptedAndIdleFlows) {
  Nat nat(30000, 30010);
  auto t0 = Nat::Clock::time_point() + std::chrono::hours(1);
  Endpoint a{{10, 0, 0, 2}, 1}, b{{10, 0, 0, 2}, 2}, dst{{10, 0, 0, 9}, 80};
  auto pa = nat.Outgoing(false, a, dst, true, t0);
  auto pb = nat.Outgoing(false, b, dst, true, t0);
  ASSERT_TRUE(pa && pb);
  nat.Lookup(false, *pb);
  nat.Expire(t0 + Nat::kUnaccepted);
  EXPECT_FALSE(nat.Incoming(false, *pa, t0));
  EXPECT_TRUE(nat.Incoming(false, *pb, t0 + Nat::kUnaccepted));
  nat.Expire(t0 + Nat::kUnaccepted + Nat::kIdle);
  EXPECT_EQ(nat.active(), 0u);
}

}  // namespace
}  // namespace ombrix::core
