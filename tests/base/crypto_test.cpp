/*
 * Checks digests against known values, random output for length and alphabet, and AES-GCM by
 * sealing, opening and altering data.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace ombrix::base {
namespace {

TEST(Crypto, Digests) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Crypto, RandomDiffers) {
  EXPECT_EQ(RandomBytes(24).size(), 24u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  std::string name = RandomName(12);
  EXPECT_EQ(name.size(), 12u);
  EXPECT_EQ(
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
}

TEST(Crypto, AesGcmRoundTripAndTamperDetection) {
  std::string key = RandomBytes(32);
  auto sealed = SealAesGcm(key, "token set");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*OpenAesGcm(key, *sealed), "token set");
  // Sealing the same text twice must differ, since reusing a nonce under one key breaks GCM.
  EXPECT_NE(*SealAesGcm(key, "token set"), *sealed);  // fresh nonce

  std::string tampered = *sealed;
  // One flipped bit must make opening fail, not return altered text.
  tampered[14] ^= 1;
  EXPECT_FALSE(OpenAesGcm(key, tampered).ok());
  EXPECT_FALSE(OpenAesGcm(RandomBytes(32), *sealed).ok());
  // Input too short to be a sealed message must give an error, not a read past its end.
  EXPECT_FALSE(OpenAesGcm(key, "short").ok());
  EXPECT_FALSE(SealAesGcm("short key", "x").ok());
}

}  // namespace
}  // namespace ombrix::base
