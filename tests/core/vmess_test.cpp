// VMess bodies and heads on our side alone: what one direction's writer seals, the other
// direction's reader opens, in any pieces, under each security; what was tampered with or
// meant for another session does not open.
#include "core/vmess.h"

#include <gtest/gtest.h>

#include <random>

namespace ombrix::core {
namespace {

std::string Pattern(size_t n) {
  std::mt19937 rng{uint32_t(n)};
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Feeds `wire` to `reader` in pieces of varying size and collects every chunk.
base::Result<std::string> ReadAll(VmessChunkReader& reader, const std::string& wire) {
  std::string out;
  std::mt19937 rng(1);
  for (size_t at = 0; at < wire.size();) {
    size_t n = std::min(wire.size() - at, size_t(rng() % 3000 + 1));
    reader.Push(std::span<const char>(wire.data() + at, n));
    at += n;
    for (;;) {
      OMBRIX_ASSIGN_OR_RETURN(auto chunk, reader.Next());
      if (!chunk.has_value() || reader.ended()) break;
      out += *chunk;
    }
  }
  return out;
}

class VmessBody : public ::testing::TestWithParam<VmessSecurity> {};

TEST_P(VmessBody, OpensWhatTheWriterSealedInAnyPieces) {
  auto s = VmessSession::New(GetParam(), ProxyCommand::kTcp, {"example.org", 80});
  VmessChunkWriter writer(s, s.key, s.iv);
  VmessChunkReader reader(s, s.key, s.iv);
  std::string body = Pattern(100000) + Pattern(1) + Pattern(kVmessChunk);
  std::string wire;
  writer.Append(std::span<const char>(body).first(100000), wire);
  writer.Append(std::span<const char>(body).subspan(100000), wire);
  writer.AppendEnd(wire);
  auto got = ReadAll(reader, wire);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(*got == body);
  if (GetParam() != VmessSecurity::kZero) {
    EXPECT_TRUE(reader.ended());
  }
}

TEST_P(VmessBody, TamperedChunkDoesNotOpen) {
  if (GetParam() != VmessSecurity::kAes128Gcm && GetParam() != VmessSecurity::kChacha20Poly1305) {
    GTEST_SKIP() << "nothing sealed";
  }
  auto s = VmessSession::New(GetParam(), ProxyCommand::kTcp, {"example.org", 80});
  VmessChunkWriter writer(s, s.key, s.iv);
  std::string wire;
  writer.Append(Pattern(5000), wire);
  wire[100] = char(wire[100] ^ 1);
  VmessChunkReader reader(s, s.key, s.iv);
  auto got = ReadAll(reader, wire);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "a chunk did not decrypt");
}

INSTANTIATE_TEST_SUITE_P(Security, VmessBody,
                         ::testing::Values(VmessSecurity::kAes128Gcm,
                                           VmessSecurity::kChacha20Poly1305, VmessSecurity::kNone,
                                           VmessSecurity::kZero));

TEST(VmessHead, RequestHasItsSizeAndRefusesAForeignResponse) {
  auto s = VmessSession::New(VmessSecurity::kAes128Gcm, ProxyCommand::kTcp, {"10.1.2.3", 443});
  auto request = SealVmessRequest(VmessCmdKey(std::string(16, 'u')), s, 1700000000);
  ASSERT_TRUE(request.ok());
  // auth id, sealed length, nonce, then the command: 1+16+16+1+1+1+1+1, port, IPv4, padding
  // (0-15) and its check, sealed.
  size_t command_min = 38 + 2 + 1 + 4 + 4;
  EXPECT_GE(request->size(), 16 + 18 + 8 + command_min + 16);
  EXPECT_LE(request->size(), 16 + 18 + 8 + command_min + 15 + 16);
  auto cut = OpenVmessResponse(s, std::string(17, 'x'));
  ASSERT_TRUE(cut.ok());
  EXPECT_FALSE(cut->has_value());
  auto foreign = OpenVmessResponse(s, std::string(40, 'x'));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "the response does not open (wrong id?)");
}

}  // namespace
}  // namespace ombrix::core
