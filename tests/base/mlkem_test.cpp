// ML-KEM-768 against published known answers.
#include "base/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "mlkem_vectors.h"

namespace ombrix::base {
namespace {

std::string Shake(const EVP_MD* md, std::string_view in, size_t size) {
  std::string out(size, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), size), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

// C2SP's accumulated vectors (github.com/C2SP/CCTV, ML-KEM/README.md): 10 000 key pairs,
// encapsulations and decapsulations of random ciphertexts, their inputs drawn from one
// SHAKE-128 stream of the empty string and all outputs hashed by another.
TEST(MlKem768, MatchesTheAccumulatedVectors) {
  constexpr int kTests = 10000;
  constexpr size_t kDraw = 32 + 32 + 32 + kMlKem768CiphertextSize;
  std::string rng = Shake(EVP_shake128(), "", kTests * kDraw);
  ASSERT_EQ(Hex(rng.substr(0, 16)), "7f9c2ba4e88f827d616045507605853e");
  EVP_MD_CTX* acc = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(acc, EVP_shake128(), nullptr), 1);
  auto absorb = [&](const std::string& s) { EVP_DigestUpdate(acc, s.data(), s.size()); };
  for (int i = 0; i < kTests; ++i) {
    std::string_view draw = std::string_view(rng).substr(i * kDraw, kDraw);
    auto keys = MlKem768KeyGenFromSeeds(draw.substr(0, 32), draw.substr(32, 32));
    ASSERT_TRUE(keys.ok());
    auto sent = MlKem768EncapsWith(keys->encapsulation_key, draw.substr(64, 32));
    ASSERT_TRUE(sent.ok());
    auto got = MlKem768Decaps(keys->decapsulation_key, sent->ciphertext);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, sent->shared_secret) << "test " << i;
    auto rejected = MlKem768Decaps(keys->decapsulation_key, draw.substr(96));
    ASSERT_TRUE(rejected.ok());
    absorb(keys->encapsulation_key);
    absorb(keys->decapsulation_key);
    absorb(sent->ciphertext);
    absorb(sent->shared_secret);
    absorb(*rejected);
  }
  std::string digest(32, '\0');
  ASSERT_EQ(EVP_DigestFinalXOF(acc, reinterpret_cast<unsigned char*>(digest.data()), 32), 1);
  EVP_MD_CTX_free(acc);
  EXPECT_EQ(Hex(digest), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

std::string Unhex(const char* hex) {
  auto bytes = DecodeHex(hex);
  EXPECT_TRUE(bytes.ok()) << hex;
  return bytes.ok() ? *bytes : std::string();
}

TEST(MlKem768, KeyGenEncapsAndDecapsMatchTheUnluckyVector) {
  auto keys =
      MlKem768KeyGenFromSeeds(Unhex(mlkem_vectors::kUnluckyD), Unhex(mlkem_vectors::kUnluckyZ));
  ASSERT_TRUE(keys.ok());
  std::string dk = Unhex(mlkem_vectors::kUnluckyDk);
  ASSERT_EQ(dk.size(), kMlKem768DecapsulationKeySize);
  EXPECT_EQ(Hex(keys->decapsulation_key), Hex(dk));
  // The decapsulation key carries the encapsulation key after its 1152 bytes of s.
  EXPECT_EQ(Hex(keys->encapsulation_key), Hex(dk.substr(1152, kMlKem768EncapsulationKeySize)));
  auto sent = MlKem768EncapsWith(keys->encapsulation_key, Unhex(mlkem_vectors::kUnluckyM));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(Hex(sent->ciphertext), mlkem_vectors::kUnluckyCiphertext);
  EXPECT_EQ(Hex(sent->shared_secret), mlkem_vectors::kUnluckySecret);
  auto got = MlKem768Decaps(dk, Unhex(mlkem_vectors::kUnluckyCiphertext));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Hex(*got), mlkem_vectors::kUnluckySecret);
}

TEST(MlKem768, DecapsRejectsTheStrcmpVector) {
  auto secret =
      MlKem768Decaps(Unhex(mlkem_vectors::kRejectDk), Unhex(mlkem_vectors::kRejectCiphertext));
  ASSERT_TRUE(secret.ok()) << secret.error().text();
  EXPECT_EQ(Hex(*secret), mlkem_vectors::kRejectSecret);
}

// A changed ciphertext decapsulates to SHAKE256(z || c), not to the sender's secret.
TEST(MlKem768, ChangedCiphertextsGiveTheImplicitRejectionSecret) {
  auto keys = MlKem768KeyGenFromSeeds(std::string(32, '\x11'), std::string(32, '\x22'));
  ASSERT_TRUE(keys.ok());
  const std::string& dk = keys->decapsulation_key;
  std::string z = dk.substr(kMlKem768DecapsulationKeySize - 32);
  auto sent = MlKem768EncapsWith(keys->encapsulation_key, std::string(32, '\x5a'));
  ASSERT_TRUE(sent.ok());
  auto same = MlKem768Decaps(dk, sent->ciphertext);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, sent->shared_secret);
  for (size_t at :
       {size_t(0), size_t(500), size_t(959), size_t(960), kMlKem768CiphertextSize - 1}) {
    SCOPED_TRACE(at);
    std::string changed = sent->ciphertext;
    changed[at] = char(changed[at] ^ 0x01);
    auto got = MlKem768Decaps(dk, changed);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Hex(*got), Hex(Shake(EVP_shake256(), z + changed, 32)));
  }
}

TEST(MlKem768, RandomKeysAgree) {
  for (int i = 0; i < 5; ++i) {
    MlKem768Keys keys = MlKem768KeyGen();
    auto sent = MlKem768Encaps(keys.encapsulation_key);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->ciphertext.size(), kMlKem768CiphertextSize);
    auto got = MlKem768Decaps(keys.decapsulation_key, sent->ciphertext);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, sent->shared_secret);
  }
}

// Any ciphertext of the right size decapsulates to some secret, without a fault.
TEST(MlKem768, ArbitraryCiphertextsDecapsulate) {
  MlKem768Keys keys = MlKem768KeyGen();
  std::vector<std::string> inputs = {std::string(kMlKem768CiphertextSize, '\0'),
                                     std::string(kMlKem768CiphertextSize, '\xff')};
  for (int i = 0; i < 50; ++i) inputs.push_back(RandomBytes(kMlKem768CiphertextSize));
  for (const auto& c : inputs) {
    auto got = MlKem768Decaps(keys.decapsulation_key, c);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), kMlKemSharedSecretSize);
  }
}

TEST(MlKem768, MalformedInputsFail) {
  MlKem768Keys keys = MlKem768KeyGen();
  std::string ek = keys.encapsulation_key, dk = keys.decapsulation_key;
  std::string m(32, '\x01');
  // The first coefficient of t set to 4095, above q.
  std::string wide = ek;
  wide[0] = '\xff';
  wide[1] = char(wide[1] | 0x0f);
  // The second coefficient of the last polynomial set to q itself (0xd01).
  std::string at_q = ek;
  size_t last = 2 * 384 + 1;
  at_q[last] = char((at_q[last] & 0x0f) | 0x10);
  at_q[last + 1] = char(0xd0);
  std::string damaged = dk;
  damaged[1152 + 10] = char(damaged[1152 + 10] ^ 1);
  struct Case {
    const char* name;
    bool ok;
  };
  auto c = MlKem768Encaps(ek);
  ASSERT_TRUE(c.ok());
  const Case cases[] = {
      {"short key", MlKem768EncapsWith(ek.substr(1), m).ok()},
      {"long key", MlKem768EncapsWith(ek + "x", m).ok()},
      {"coefficient 4095", MlKem768EncapsWith(wide, m).ok()},
      {"coefficient q", MlKem768EncapsWith(at_q, m).ok()},
      {"short randomness", MlKem768EncapsWith(ek, m.substr(1)).ok()},
      {"short seed", MlKem768KeyGenFromSeeds(m.substr(1), m).ok()},
      {"short ciphertext", MlKem768Decaps(dk, c->ciphertext.substr(1)).ok()},
      {"long ciphertext", MlKem768Decaps(dk, c->ciphertext + "x").ok()},
      {"short decapsulation key", MlKem768Decaps(dk.substr(1), c->ciphertext).ok()},
      {"damaged decapsulation key", MlKem768Decaps(damaged, c->ciphertext).ok()},
  };
  for (const auto& k : cases) EXPECT_FALSE(k.ok) << k.name;
  auto short_ciphertext = MlKem768Decaps(dk, c->ciphertext.substr(1));
  ASSERT_FALSE(short_ciphertext.ok());
  EXPECT_EQ(short_ciphertext.error().text(), "the ML-KEM-768 ciphertext has 1087 bytes, not 1088");
}

}  // namespace
}  // namespace ombrix::base
