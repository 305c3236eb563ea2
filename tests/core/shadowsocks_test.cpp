// The shadowsocks framing on its own: chunks that arrive in any pieces, bytes changed on the
// way, and the salts a process hands out.
#include "core/shadowsocks.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace ombrix::core {
namespace {

const AeadKind kKinds[] = {AeadKind::kAes128Gcm, AeadKind::kAes256Gcm, AeadKind::kChacha20Poly1305,
                           AeadKind::kXChacha20Poly1305};

// The bytes a server would send: its salt is not one this process drew.
std::string Sealed(AeadKind kind, const std::string& key, const std::vector<std::string>& writes) {
  ChunkWriter w(kind, key, std::string(AeadKeySize(kind), 's'));
  std::string wire;
  for (const auto& piece : writes) w.Append(piece, wire);
  return wire;
}

TEST(ShadowsocksFraming, OpensWhateverPiecesTheBytesArriveIn) {
  std::mt19937 rng(3);
  // Larger than one chunk, and writes of one byte, so lengths and payloads straddle pieces.
  std::string big(3 * kShadowsocksChunk + 5, '\0');
  for (char& c : big) c = char(rng());
  std::vector<std::string> writes = {"a", big, "b", std::string(kShadowsocksChunk, 'z')};
  std::string plain;
  for (const auto& w : writes) plain += w;
  for (AeadKind kind : kKinds) {
    std::string key = ShadowsocksKey("pw", AeadKeySize(kind));
    std::string wire = Sealed(kind, key, writes);
    ChunkReader r(kind, key);
    std::string out;
    for (size_t off = 0; off < wire.size();) {
      size_t n = std::min<size_t>(wire.size() - off, rng() % 40 + 1);
      ASSERT_TRUE(r.Feed(std::span<const char>(wire.data() + off, n), out).ok());
      off += n;
    }
    EXPECT_TRUE(out == plain) << int(kind);
    EXPECT_FALSE(r.partial());
  }
}

TEST(ShadowsocksFraming, RefusesChangedBytesAndOtherKeys) {
  AeadKind kind = AeadKind::kAes256Gcm;
  std::string key = ShadowsocksKey("pw", 32);
  std::string wire = Sealed(kind, key, {"hello world"});
  struct Case {
    const char* name;
    std::string wire;
    std::string key;
  };
  std::string changed_length = wire, changed_payload = wire;
  changed_length[32] ^= 1;
  changed_payload[wire.size() - 1] ^= 1;
  for (const auto& c : {Case{"length", changed_length, key}, Case{"payload", changed_payload, key},
                        Case{"key", wire, ShadowsocksKey("other", 32)}}) {
    ChunkReader r(kind, c.key);
    std::string out;
    EXPECT_FALSE(r.Feed(c.wire, out).ok()) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
}

// A server that echoes our own bytes back would otherwise hand us our plaintext as its reply.
TEST(ShadowsocksFraming, RefusesOurOwnSaltComingBack) {
  std::string key = ShadowsocksKey("pw", 16);
  ChunkWriter ours(AeadKind::kAes128Gcm, key);
  std::string wire;
  ours.Append("GET / HTTP/1.1\r\n\r\n", wire);
  ChunkReader r(AeadKind::kAes128Gcm, key);
  std::string out;
  base::Error e = r.Feed(wire, out);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.text(), "the server sent our own salt back");
  EXPECT_FALSE(
      OpenPacket(AeadKind::kAes128Gcm, key, SealPacket(AeadKind::kAes128Gcm, key, "x")).ok());
}

TEST(ShadowsocksFraming, KeyOfPasswordMatchesBytesToKey) {
  // MD5("foobar"), then MD5 of that digest followed by "foobar".
  EXPECT_EQ(ShadowsocksKey("foobar", 16), std::string("\x38\x58\xf6\x22\x30\xac\x3c\x91"
                                                      "\x5f\x30\x0c\x66\x43\x12\xc6\x3f",
                                                      16));
  EXPECT_EQ(ShadowsocksKey("foobar", 32).substr(0, 16), ShadowsocksKey("foobar", 16));
}

}  // namespace
}  // namespace ombrix::core
