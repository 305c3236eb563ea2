// ML-KEM-768, the module-lattice key encapsulation of FIPS 203: key generation, encapsulation
// and decapsulation, with SHA3 and SHAKE from libcrypto. Decapsulation runs in time that does
// not depend on the secret key or on whether the ciphertext was genuine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::base {

inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kMlKemSharedSecretSize = 32;
inline constexpr size_t kMlKemSeedSize = 32;

struct MlKem768Keys {
  std::string encapsulation_key;  // public
  std::string decapsulation_key;  // secret
};

struct MlKem768Encapsulation {
  std::string ciphertext;
  std::string shared_secret;
};

// A fresh key pair from the cryptographic random source.
MlKem768Keys MlKem768KeyGen();
// The key pair of the seeds `d` and `z` (kMlKemSeedSize bytes each).
Result<MlKem768Keys> MlKem768KeyGenFromSeeds(std::string_view d, std::string_view z);

// A shared secret and its ciphertext for `encapsulation_key`, which is checked first (its
// size, and every coefficient below the modulus).
Result<MlKem768Encapsulation> MlKem768Encaps(std::string_view encapsulation_key);
// The same with the caller's randomness `m` (kMlKemSeedSize bytes).
Result<MlKem768Encapsulation> MlKem768EncapsWith(std::string_view encapsulation_key,
                                                 std::string_view m);

// The shared secret in `ciphertext`. A ciphertext of the right size that was not made for
// this key gives a pseudorandom secret derived from the key and the ciphertext rather than
// an error, as the scheme requires; only wrong sizes and a damaged key fail.
Result<std::string> MlKem768Decaps(std::string_view decapsulation_key, std::string_view ciphertext);

}  // namespace ombrix::base
