// Trojan's request and its UDP packets, byte for byte, and the parser on pieces, garbage and
// packets cut short.
#include "core/trojan.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace ombrix::core {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

TEST(Trojan, RequestCarriesTheHexDigestCommandAndAddress) {
  auto r = TrojanRequest("password", TrojanCommand::kConnect, {"example.org", 443});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // SHA-224("password"), as printed by `printf password | sha224sum`.
  EXPECT_EQ(r->substr(0, 58),
            "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01\r\n");
  EXPECT_EQ(r->substr(58), Bytes({1, 3, 11}) + "example.org" + Bytes({0x01, 0xbb}) + "\r\n");
  auto udp = TrojanRequest("p", TrojanCommand::kUdpAssociate, {"10.0.0.1", 53});
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(udp->substr(58), Bytes({3, 1, 10, 0, 0, 1, 0, 53}) + "\r\n");
}

TEST(Trojan, PacketsRoundTripInAnyPieces) {
  std::string stream;
  ASSERT_TRUE(AppendTrojanPacket({"127.0.0.1", 5353}, std::string_view("hello"), stream).ok());
  ASSERT_TRUE(AppendTrojanPacket({"::1", 7}, std::string_view(""), stream).ok());
  ASSERT_TRUE(AppendTrojanPacket({"dns.example", 53}, std::string(1000, 'x'), stream).ok());
  EXPECT_EQ(stream.substr(0, 13), Bytes({1, 127, 0, 0, 1, 0x14, 0xe9, 0, 5, '\r', '\n'}) + "he");
  for (size_t cut = 0; cut < 16; ++cut) {  // the first packet takes 16 bytes
    auto part = ParseTrojanPacket(std::span<const char>(stream.data(), cut));
    ASSERT_TRUE(part.ok());
    EXPECT_FALSE(part->has_value()) << "a packet from " << cut << " bytes";
  }
  std::vector<std::pair<std::string, std::string>> got;
  std::span<const char> rest(stream);
  while (!rest.empty()) {
    auto p = ParseTrojanPacket(rest);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_TRUE(p->has_value());
    got.emplace_back(HostPort((*p)->source.host, (*p)->source.port), std::string((*p)->payload));
    rest = rest.subspan((*p)->size);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("127.0.0.1:5353"), std::string("hello")));
  EXPECT_EQ(got[1], std::make_pair(std::string("[::1]:7"), std::string()));
  EXPECT_EQ(got[2], std::make_pair(std::string("dns.example:53"), std::string(1000, 'x')));
}

TEST(Trojan, RefusesWhatIsNotAPacket) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"unknown address type", Bytes({9, 1, 2, 3}), "unknown address type 9"},
      {"no CRLF", Bytes({1, 127, 0, 0, 1, 0, 53, 0, 1, 'x', 'y', 'z'}), "packet without its CRLF"},
  };
  for (const auto& c : cases) {
    auto p = ParseTrojanPacket(c.bytes);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().text(), c.error) << c.name;
  }
  std::string big(70000, 'x');
  std::string out;
  EXPECT_FALSE(AppendTrojanPacket({"127.0.0.1", 1}, big, out).ok());
}

}  // namespace
}  // namespace ombrix::core
