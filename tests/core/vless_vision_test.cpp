// The Vision flow's pieces on their own: the request's flow addon byte for byte, padding
// blocks taken apart in any pieces, the blocks a server must not send, the padding sizes,
// and what the flow makes of the inner connection's first packets.
#include <gtest/gtest.h>

#include "core/vless.h"
#include "core/vless_vision.h"

namespace ombrix::core {
namespace {

const std::string kUuid = "0123456789abcdef";

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

TEST(VisionRequest, CarriesTheFlowAsItsAddon) {
  auto r = VlessRequest(kUuid, ProxyCommand::kTcp, {"10.1.2.3", 443}, "xtls-rprx-vision");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, Bytes({0}) + kUuid + Bytes({18, 0x0a, 16}) + "xtls-rprx-vision" +
                    Bytes({1, 0x01, 0xbb, 1, 10, 1, 2, 3}));
  auto plain = VlessRequest(kUuid, ProxyCommand::kTcp, {"10.1.2.3", 443});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->substr(17, 2), Bytes({0, 1}));
}

// Three blocks (the id before the first), then plain bytes after the one that ends.
std::string ThreeBlocks(VisionCommand last) {
  std::string s;
  AppendVisionBlock(kUuid, VisionCommand::kContinue, std::string_view("hello"), 900, s);
  AppendVisionBlock({}, VisionCommand::kContinue, std::string(8000, 'b'), 0, s);
  AppendVisionBlock({}, last, std::string_view("!"), 3, s);
  return s;
}

TEST(VisionUnpadder, TakesBlocksInAnyPiecesAndStopsAtTheEnd) {
  for (VisionCommand last : {VisionCommand::kEnd, VisionCommand::kDirect}) {
    std::string blocks = ThreeBlocks(last);
    std::string stream = blocks + "plain after";
    for (size_t piece : {size_t(1), size_t(3), size_t(5), size_t(16), size_t(4096), stream.size()}) {
      VisionUnpadder unpadder(kUuid);
      std::string content;
      size_t at = 0;
      while (at < stream.size() && !unpadder.ended().has_value()) {
        size_t n = std::min(piece, stream.size() - at);
        auto used = unpadder.Feed(std::span<const char>(stream).subspan(at, n), content);
        ASSERT_TRUE(used.ok()) << used.error().text();
        at += *used;
        if (*used < n) break;
      }
      EXPECT_EQ(at, blocks.size()) << "pieces of " << piece;
      EXPECT_EQ(content, "hello" + std::string(8000, 'b') + "!") << "pieces of " << piece;
      EXPECT_EQ(unpadder.ended(), last);
      EXPECT_TRUE(unpadder.at_boundary());
    }
  }
}

TEST(VisionUnpadder, RefusesWhatIsNotAPaddingBlock) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string other_id = kUuid;
  other_id[15] = 'X';
  const Case cases[] = {
      {"another id", other_id + Bytes({0, 0, 1, 0, 0}) + "x",
       "the first padding block does not begin with the user id"},
      {"no id", Bytes({0, 0, 1, 0, 0}) + "x",
       "the first padding block does not begin with the user id"},
      {"unknown command", kUuid + Bytes({3, 0, 0, 0, 0}), "unknown padding command 3"},
      {"command after a good block", kUuid + Bytes({0, 0, 1, 0, 0}) + "x" + Bytes({0xff, 0, 0, 0, 0}),
       "unknown padding command 255"},
  };
  for (const auto& c : cases) {
    VisionUnpadder unpadder(kUuid);
    std::string content;
    auto used = unpadder.Feed(c.bytes, content);
    ASSERT_FALSE(used.ok()) << c.name;
    EXPECT_EQ(used.error().text(), c.error) << c.name;
  }
}

TEST(VisionUnpadder, KnowsWhenTheStreamWasCutInsideABlock) {
  std::string blocks = ThreeBlocks(VisionCommand::kEnd);
  // In the id, in a head, in content, in padding: each is a cut block.
  for (size_t cut : {size_t(4), size_t(16 + 2), size_t(16 + 5 + 2), size_t(16 + 5 + 5 + 100)}) {
    VisionUnpadder unpadder(kUuid);
    std::string content;
    ASSERT_TRUE(unpadder.Feed(std::span<const char>(blocks).first(cut), content).ok());
    EXPECT_FALSE(unpadder.at_boundary()) << "cut at " << cut;
  }
  VisionUnpadder fresh(kUuid);
  EXPECT_TRUE(fresh.at_boundary());
}

TEST(VisionPadding, HandshakeBlocksReachNineHundredAndNoBlockOutgrowsTheLimit) {
  for (uint32_t random : {0u, 1u, 499u, 12345u, 0xffffffffu}) {
    size_t small = VisionPaddingSize(100, true, random);
    EXPECT_GE(100 + small, 900u);
    EXPECT_LT(100 + small, 1400u);
    EXPECT_LT(VisionPaddingSize(100, false, random), 256u);
    EXPECT_LT(VisionPaddingSize(5000, true, random), 256u);
    for (size_t content : {size_t(8100), kVisionMaxContent}) {
      EXPECT_LE(16 + kVisionHeadSize + content + VisionPaddingSize(content, true, random),
                kVisionBlockLimit);
    }
  }
}

// A TLS record of one handshake message of `type` with `body`.
std::string HandshakeRecord(int type, const std::string& body) {
  std::string message = Bytes({type, 0, int(body.size() >> 8), int(body.size() & 0xff)}) + body;
  return Bytes({0x16, 3, 3, int(message.size() >> 8), int(message.size() & 0xff)}) + message;
}

// A ServerHello with a 32-byte session id and the extensions given.
std::string ServerHello(const std::string& extensions) {
  std::string body = Bytes({3, 3}) + std::string(32, 'r') + Bytes({32}) + std::string(32, 's') +
                     Bytes({0x13, 0x01, 0}) +
                     Bytes({int(extensions.size() >> 8), int(extensions.size() & 0xff)}) +
                     extensions;
  return HandshakeRecord(2, body);
}

const std::string kKeyShare = Bytes({0, 0x33, 0, 0x24, 0, 0x1d, 0, 0x20}) + std::string(32, 'k');
const std::string kTls13 = Bytes({0, 0x2b, 0, 2, 3, 4});
const std::string kAppData = Bytes({0x17, 3, 3, 0, 4}) + "data";

TEST(VisionTlsWatch, GoesDirectOnTls13ApplicationDataOnly) {
  const std::string client_hello = HandshakeRecord(1, std::string(200, 'c'));
  struct Case {
    const char* name;
    std::string server_hello;
    VisionCommand on_data;
  };
  const Case cases[] = {
      {"tls 1.3", ServerHello(kKeyShare + kTls13), VisionCommand::kDirect},
      // The version bytes inside another extension's value do not count.
      {"tls 1.2", ServerHello(Bytes({0xff, 1, 0, 6}) + kTls13), VisionCommand::kEnd},
      {"tls 1.3 in a hello cut short", ServerHello(kKeyShare + kTls13).substr(0, 90),
       VisionCommand::kEnd},
  };
  for (const auto& c : cases) {
    VisionTlsWatch watch;
    watch.Uplink(client_hello);
    EXPECT_TRUE(watch.is_tls()) << c.name;
    EXPECT_EQ(watch.CommandFor(client_hello), VisionCommand::kContinue) << c.name;
    watch.Downlink(c.server_hello);
    std::string finished = Bytes({0x14, 3, 3, 0, 1, 1}) + kAppData;
    watch.Uplink(finished);
    EXPECT_EQ(watch.CommandFor(finished), VisionCommand::kContinue) << c.name;
    watch.Uplink(kAppData);
    EXPECT_EQ(watch.CommandFor(kAppData), c.on_data) << c.name;
  }
}

TEST(VisionTlsWatch, PlainConnectionsArePaddedForEightPacketsThenEnd) {
  VisionTlsWatch watch;
  std::string packet = "GET / HTTP/1.1\r\n\r\n";
  for (int i = 1; i <= 7; ++i) {
    (i % 2 ? watch.Uplink(packet) : watch.Downlink(packet));
    EXPECT_EQ(watch.CommandFor(packet), VisionCommand::kContinue) << "packet " << i;
  }
  watch.Uplink(packet);
  EXPECT_EQ(watch.CommandFor(packet), VisionCommand::kEnd);
  // Bytes that look like application data do not make a plain connection TLS.
  EXPECT_FALSE(watch.is_tls());
  EXPECT_EQ(watch.CommandFor(kAppData), VisionCommand::kEnd);
}

}  // namespace
}  // namespace ombrix::core
