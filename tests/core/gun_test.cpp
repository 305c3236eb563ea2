// The gRPC tunnel's messages taken apart as they come off the wire, and the request paths its
// service names give.
#include <gtest/gtest.h>

#include <string>

#include "core/gun_frame.h"
#include "core/gun_stream.h"
#include "peers.h"

namespace ombrix::core {
namespace {

std::string Message(const std::string& protobuf, char flag = 0) {
  uint32_t n = uint32_t(protobuf.size());
  std::string m = {flag, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return m + protobuf;
}

// Every message survives being cut anywhere: bytes fed one at a time, then in odd pieces.
TEST(GunReader, TakesMessagesInAnyPieces) {
  std::string wire;
  std::string want;
  for (size_t size : {0u, 1u, 127u, 128u, 16383u, 16384u, 70000u}) {
    std::string data = testing::Pattern(size, uint32_t(size));
    AppendGunMessage(wire, data);
    want += data;
  }
  for (size_t piece : {size_t(1), size_t(7), size_t(4096), wire.size()}) {
    GunReader reader;
    std::string got;
    for (size_t at = 0; at < wire.size(); at += piece) {
      reader.Append(std::string_view(wire).substr(at, piece));
      ASSERT_TRUE(reader.Drain(got).ok());
    }
    EXPECT_TRUE(reader.AtBoundary());
    EXPECT_TRUE(got == want) << "pieces of " << piece;
  }
}

// A MultiHunk repeats field 1; fields of other numbers and wire types are skipped.
TEST(GunReader, ReadsRepeatedFieldsAndSkipsOthers) {
  std::string protobuf = std::string(
                             "\x0a\x03"
                             "abc",
                             5) +
                         "\x10\x96\x01" +  // 2: varint 150
                         std::string(
                             "\x1a\x02"
                             "zz",
                             4) +  // 3: bytes
                         std::string(
                             "\x25"
                             "\x01\x02\x03\x04",
                             5) +  // 4: fixed32
                         std::string(
                             "\x29"
                             "12345678",
                             9) +  // 5: fixed64
                         std::string(
                             "\x0a\x02"
                             "de",
                             4) +
                         std::string("\x0a\x00", 2);
  GunReader reader;
  reader.Append(Message(protobuf));
  std::string got;
  ASSERT_TRUE(reader.Drain(got).ok());
  EXPECT_EQ(got, "abcde");
}

TEST(GunReader, RefusesBrokenMessages) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
  };
  const Case cases[] = {
      {"compressed", Message("\x0a\x01x", 1), "compressed message (no compression was offered)"},
      {"bad flag", Message("", 7), "invalid message flag 7"},
      {"too large", std::string("\x00\x00\x40\x00\x01", 5),
       "message of 4194305 bytes is too large"},
      {"field past the message",
       Message("\x0a\x05"
               "ab"),
       "field longer than its message"},
      {"fixed64 past the message",
       Message("\x29"
               "123"),
       "field longer than its message"},
      {"truncated varint", Message("\x10\x80"), "truncated varint"},
      {"group wire type", Message("\x0b"), "unknown protobuf wire type 3"},
      {"field zero", Message(std::string("\x02\x00", 2)), "protobuf field number 0"},
      {"overlong varint", Message(std::string(11, '\x80')), "varint longer than 10 bytes"},
  };
  for (const auto& c : cases) {
    GunReader reader;
    reader.Append(c.wire);
    std::string got;
    base::Error e = reader.Drain(got);
    EXPECT_EQ(e.ok() ? "ok" : e.text(), c.want) << c.name;
  }
}

TEST(GunReader, HalfAMessageIsNotABoundary) {
  std::string wire;
  AppendGunMessage(wire, std::string("hello"));
  GunReader reader;
  reader.Append(std::string_view(wire).substr(0, wire.size() - 1));
  std::string got;
  ASSERT_TRUE(reader.Drain(got).ok());
  EXPECT_EQ(got, "");
  EXPECT_FALSE(reader.AtBoundary());
}

TEST(GunPath, FollowsTheServiceNameForms) {
  struct Case {
    std::string name;
    bool multi;
    std::string want;
  };
  const Case cases[] = {
      {"tunnel", false, "/tunnel/Tun"},
      {"tunnel", true, "/tunnel/TunMulti"},
      {"", false, "//Tun"},
      {"a b/c?d", false, "/a%20b%2Fc%3Fd/Tun"},
      {"/my/sample/path1", false, "/my/sample/path1"},
      {"/my/sample/path1", true, "/my/sample/path1"},
      {"/my/sample/path1|path2", false, "/my/sample/path1"},
      {"/my/sample/path1|path2", true, "/my/sample/path2"},
      {"/Tun", false, "error"},
      {"/a/", false, "error"},
      {"/a/b|", true, "error"},
      {"/a/b|c|d", true, "error"},
      {"/a\r\n/b", false, "error"},
  };
  for (const auto& c : cases) {
    auto path = GunPath(c.name, c.multi);
    EXPECT_EQ(path.ok() ? *path : "error", c.want) << c.name << (c.multi ? " (multi)" : "");
  }
}

TEST(GunRequest, IsAGrpcPostToTheAuthorityAsked) {
  TransportSettings t;
  t.kind = TransportKind::kGrpc;
  t.path = "/tunnel/Tun";
  t.tls = true;
  t.tls_settings.server_name = "sni.example";
  H2Request r = GunRequestFor(t, "192.0.2.1");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.path, "/tunnel/Tun");
  EXPECT_EQ(r.authority, "sni.example");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.headers, (Fields{{"content-type", "application/grpc"}, {"te", "trailers"}}));
  t.authority = "cdn.example";
  t.user_agent = "agent/1";
  t.tls = false;
  r = GunRequestFor(t, "192.0.2.1");
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.authority, "cdn.example");
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"user-agent", "agent/1"}));
  t.authority.clear();
  t.tls_settings.server_name.clear();
  EXPECT_EQ(GunRequestFor(t, "192.0.2.1").authority, "192.0.2.1");
}

}  // namespace
}  // namespace ombrix::core
