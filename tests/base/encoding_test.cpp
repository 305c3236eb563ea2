/*
 * Checks Base64, its URL form and hex in both directions, then malformed input, which must give an
 * error.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace ombrix::base {
namespace {

TEST(Encoding, Base64Vectors) {
  // RFC 4648 section 10.
  struct Case {
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.plain), c.std);
    EXPECT_EQ(Base64URL(c.plain), c.url);
    EXPECT_EQ(*DecodeBase64(c.std), c.plain);
    EXPECT_EQ(*DecodeBase64URL(c.url), c.plain);
  }
  // 24 bytes are eight groups of three, each giving four characters: 32 and no padding.
  EXPECT_EQ(Base64URL(std::string(24, '\x01')).size(), 32u);
}

TEST(Encoding, Base64RejectsMalformedText) {
  // "Zh==" fails although its length is right: the last four bits of `h` are left over and must be
  // zero, as in "Zg==".
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh==", "+/8"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
  for (std::string bad : {"Z", "+/8", "Zm9v*"}) EXPECT_FALSE(DecodeBase64URL(bad).ok()) << bad;
}

TEST(Encoding, Hex) {
  // The length is given because the data starts with a zero byte, which would end a C string.
  EXPECT_EQ(Hex(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*DecodeHex("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(DecodeHex("abc").ok());
  EXPECT_FALSE(DecodeHex("zz").ok());
}

}  // namespace
}  // namespace ombrix::base
