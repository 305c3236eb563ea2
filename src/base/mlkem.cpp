#include "base/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/crypto.h"

namespace ombrix::base {
namespace {

constexpr int kK = 3;
constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;             // 256 coefficients of 12 bits
constexpr size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kU = kK * 32 * kDu;           // 960: the compressed u of a ciphertext
constexpr size_t kHashSize = 32;

static_assert(kVecBytes + 32 == kMlKem768EncapsulationKeySize);
static_assert(kU + 32 * kDv == kMlKem768CiphertextSize);
static_assert(2 * kVecBytes + 32 + 2 * kHashSize == kMlKem768DecapsulationKeySize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;

// ---- Arithmetic mod q, free of branches and divisions on the values.

// floor(2^32 / q), for a Barrett estimate of a quotient that is exact or one too small.
constexpr uint64_t kBarrett = (uint64_t(1) << 32) / kQ;

// r - q when r >= q, for r < 2q.
uint16_t SubtractQIfAbove(uint32_t r) {
  r -= kQ;
  r += kQ & (0u - (r >> 31));
  return uint16_t(r);
}

uint16_t Reduce(uint32_t x) {
  uint32_t quotient = uint32_t((uint64_t(x) * kBarrett) >> 32);
  return SubtractQIfAbove(x - quotient * kQ);
}

// floor(x / q).
uint32_t DivideByQ(uint32_t x) {
  uint32_t quotient = uint32_t((uint64_t(x) * kBarrett) >> 32);
  uint32_t rest = x - quotient * kQ;
  return quotient + (((kQ - 1) - rest) >> 31);
}

uint16_t Add(uint16_t a, uint16_t b) { return SubtractQIfAbove(uint32_t(a) + b); }
uint16_t Sub(uint16_t a, uint16_t b) { return SubtractQIfAbove(uint32_t(a) + kQ - b); }
uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t(a) * b); }

// ---- The NTT: zeta = 17 is a primitive 256th root of unity mod q.

constexpr uint32_t PowMod(uint32_t base, uint32_t e) {
  uint32_t result = 1;
  for (; e > 0; --e) result = result * base % kQ;
  return result;
}

constexpr uint32_t BitReverse7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

struct Roots {
  std::array<uint16_t, 128> zeta{};   // zeta^BitReverse7(i)
  std::array<uint16_t, 128> gamma{};  // zeta^(2 BitReverse7(i) + 1)
};

constexpr Roots MakeRoots() {
  Roots r;
  for (uint32_t i = 0; i < 128; ++i) {
    r.zeta[i] = uint16_t(PowMod(17, BitReverse7(i)));
    r.gamma[i] = uint16_t(PowMod(17, 2 * BitReverse7(i) + 1));
  }
  return r;
}

constexpr Roots kRoots = MakeRoots();
constexpr uint16_t kInverse128 = 3303;  // 128^-1 mod q

void Ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kRoots.zeta[k++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kRoots.zeta[k--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, kInverse128);
}

// out += f * g, both in the NTT domain: 128 products of degree-one polynomials.
void MultiplyAdd(const Poly& f, const Poly& g, Poly& out) {
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = Add(Mul(a0, b0), Mul(Mul(a1, b1), kRoots.gamma[i]));
    uint16_t c1 = Add(Mul(a0, b1), Mul(a1, b0));
    out[2 * i] = Add(out[2 * i], c0);
    out[2 * i + 1] = Add(out[2 * i + 1], c1);
  }
}

// ---- Encodings: d-bit fields packed little-endian, and the lossy compression of coefficients.

void Encode(const Poly& f, int d, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// The raw d-bit fields; for d = 12 they may be q or more, which callers check or reduce.
void Decode(const uint8_t* in, int d, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  const uint64_t mask = (uint64_t(1) << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint64_t(*in++) << bits;
      bits += 8;
    }
    f[i] = uint16_t(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

void DecodeReduced(const uint8_t* in, Poly& f) {
  Decode(in, 12, f);
  for (auto& c : f) c = SubtractQIfAbove(c);  // fields are below 4096 < 2q
}

// round(2^d x / q) mod 2^d; q is odd, so there are no ties.
void Compress(Poly& f, int d) {
  for (auto& c : f) c = uint16_t(DivideByQ((uint32_t(c) << d) + kQ / 2) & ((1u << d) - 1));
}

// round(q y / 2^d).
void Decompress(Poly& f, int d) {
  for (auto& c : f) c = uint16_t((uint32_t(c) * kQ + (1u << (d - 1))) >> d);
}

// ---- SHA3 and SHAKE from libcrypto, fetched once.

const EVP_MD* Fetch(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    std::fprintf(stderr, "fatal: libcrypto has no %s\n", name);
    std::abort();
  }
  return md;
}

struct Digests {
  const EVP_MD* sha3_256 = Fetch("SHA3-256");  // H
  const EVP_MD* sha3_512 = Fetch("SHA3-512");  // G
  const EVP_MD* shake128 = Fetch("SHAKE128");  // the matrix's XOF
  const EVP_MD* shake256 = Fetch("SHAKE256");  // PRF and J
};

const Digests& Md() {
  static const Digests digests;
  return digests;
}

struct Bytes {
  const void* data;
  size_t size;
};

// Hashes the concatenation of `parts` into `out_size` bytes. Like RandomBytes, this aborts
// if libcrypto fails, which it only does when out of memory.
void Hash(const EVP_MD* md, std::initializer_list<Bytes> parts, uint8_t* out, size_t out_size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (const Bytes& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data, p.size) == 1;
  if (ok) {
    if ((EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
      ok = EVP_DigestFinalXOF(ctx, out, out_size) == 1;
    } else {
      ok = size_t(EVP_MD_get_size(md)) == out_size && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    }
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    std::fputs("fatal: libcrypto could not hash\n", stderr);
    std::abort();
  }
}

// ---- Sampling.

// The NTT-domain polynomial of SHAKE128(rho || j || i), by rejection of 12-bit fields at or
// above q. The matrix is public, so the loop may depend on it. Three SHAKE128 blocks suffice
// for about 99% of seeds; libcrypto here cannot squeeze more from a finished hash, so the
// others are hashed again for a longer output.
void SampleNtt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& f) {
  const uint8_t index[2] = {j, i};
  std::vector<uint8_t> stream;
  for (size_t size = 3 * 168;; size *= 2) {
    stream.resize(size);
    Hash(Md().shake128, {{rho, 32}, {index, 2}}, stream.data(), size);
    int n = 0;
    for (size_t at = 0; at + 3 <= size && n < kN; at += 3) {
      uint16_t d1 = uint16_t(stream[at] | (stream[at + 1] & 0x0f) << 8);
      uint16_t d2 = uint16_t(stream[at + 1] >> 4 | stream[at + 2] << 4);
      if (d1 < kQ) f[n++] = d1;
      if (d2 < kQ && n < kN) f[n++] = d2;
    }
    if (n == kN) return;
  }
}

void ExpandMatrix(const uint8_t rho[32], Matrix& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) SampleNtt(rho, uint8_t(j), uint8_t(i), a[i][j]);
  }
}

// A polynomial with small centred-binomial coefficients (eta = 2) from
// SHAKE256(seed || counter).
void SampleNoise(const uint8_t seed[32], uint8_t counter, Poly& f) {
  uint8_t bytes[64 * 2];
  Hash(Md().shake256, {{seed, 32}, {&counter, 1}}, bytes, sizeof bytes);
  for (int i = 0; i < kN; ++i) {
    uint8_t nibble = uint8_t(bytes[i / 2] >> (4 * (i & 1)));
    uint16_t x = uint16_t((nibble & 1) + (nibble >> 1 & 1));
    uint16_t y = uint16_t((nibble >> 2 & 1) + (nibble >> 3 & 1));
    f[i] = Sub(x, y);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
}

// ---- Secrets on the stack are wiped on the way out.

template <class T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(&v, sizeof v); }
};

// An opaque copy of `v`, so the compiler cannot turn the masking below into a branch.
uint8_t Opaque(uint8_t v) {
#if defined(__GNUC__)
  __asm__ volatile("" : "+r"(v));
#endif
  return v;
}

// ---- K-PKE, the inner public-key encryption.

// ek = t || rho, dk_pke = s, both as 12-bit encodings.
void PkeKeyGen(const uint8_t d[32], uint8_t* ek, uint8_t* dk_pke) {
  Wiped<uint8_t[64]> seeds;  // rho || sigma
  const uint8_t k = kK;
  Hash(Md().sha3_512, {{d, 32}, {&k, 1}}, seeds.v, 64);
  const uint8_t* rho = seeds.v;
  const uint8_t* sigma = seeds.v + 32;
  Matrix a;
  ExpandMatrix(rho, a);
  Wiped<Vec> s, e;
  uint8_t counter = 0;
  for (auto& p : s.v) SampleNoise(sigma, counter++, p);
  for (auto& p : e.v) SampleNoise(sigma, counter++, p);
  for (auto& p : s.v) Ntt(p);
  for (auto& p : e.v) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e.v[i];
    for (int j = 0; j < kK; ++j) MultiplyAdd(a[i][j], s.v[j], t);
    Encode(t, 12, ek + i * kPolyBytes);
    Encode(s.v[i], 12, dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, rho, 32);
}

// The ciphertext of the 32-byte message `m` under `ek` with the randomness `r`; `ek` has
// passed the modulus check.
void PkeEncrypt(const uint8_t* ek, const uint8_t m[32], const uint8_t r[32], uint8_t* c) {
  Vec t;
  for (int i = 0; i < kK; ++i) Decode(ek + i * kPolyBytes, 12, t[i]);
  Matrix a;
  ExpandMatrix(ek + kVecBytes, a);
  Wiped<Vec> y, e1;
  Wiped<Poly> e2, v, mu;
  uint8_t counter = 0;
  for (auto& p : y.v) SampleNoise(r, counter++, p);
  for (auto& p : e1.v) SampleNoise(r, counter++, p);
  SampleNoise(r, counter, e2.v);
  for (auto& p : y.v) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Wiped<Poly> u;
    for (int j = 0; j < kK; ++j) MultiplyAdd(a[j][i], y.v[j], u.v);
    InverseNtt(u.v);
    for (int n = 0; n < kN; ++n) u.v[n] = Add(u.v[n], e1.v[i][n]);
    Compress(u.v, kDu);
    Encode(u.v, kDu, c + i * 32 * kDu);
  }
  for (int j = 0; j < kK; ++j) MultiplyAdd(t[j], y.v[j], v.v);
  InverseNtt(v.v);
  Decode(m, 1, mu.v);
  Decompress(mu.v, 1);
  for (int n = 0; n < kN; ++n) v.v[n] = Add(Add(v.v[n], e2.v[n]), mu.v[n]);
  Compress(v.v, kDv);
  Encode(v.v, kDv, c + kU);
}

void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* c, uint8_t m[32]) {
  Wiped<Poly> w;
  for (int i = 0; i < kK; ++i) {
    Poly u;
    Decode(c + i * 32 * kDu, kDu, u);
    Decompress(u, kDu);
    Ntt(u);
    Wiped<Poly> s;
    DecodeReduced(dk_pke + i * kPolyBytes, s.v);
    MultiplyAdd(s.v, u, w.v);
  }
  InverseNtt(w.v);
  Poly v;
  Decode(c + kU, kDv, v);
  Decompress(v, kDv);
  for (int n = 0; n < kN; ++n) w.v[n] = Sub(v[n], w.v[n]);
  Compress(w.v, 1);
  Encode(w.v, 1, m);
}

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Every 12-bit field of the key's t below q: a key that decodes and encodes back unchanged.
bool ModulusCheck(std::string_view ek) {
  for (int i = 0; i < kK; ++i) {
    Poly t;
    Decode(U8(ek) + i * kPolyBytes, 12, t);
    for (uint16_t c : t) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

}  // namespace

Result<MlKem768Keys> MlKem768KeyGenFromSeeds(std::string_view d, std::string_view z) {
  if (d.size() != kMlKemSeedSize || z.size() != kMlKemSeedSize) {
    return Errorf("ML-KEM key generation needs two seeds of {} bytes", kMlKemSeedSize);
  }
  MlKem768Keys keys;
  keys.encapsulation_key.resize(kMlKem768EncapsulationKeySize);
  keys.decapsulation_key.resize(kMlKem768DecapsulationKeySize);
  uint8_t* dk = U8(keys.decapsulation_key);
  PkeKeyGen(U8(d), U8(keys.encapsulation_key), dk);
  std::memcpy(dk + kVecBytes, keys.encapsulation_key.data(), kMlKem768EncapsulationKeySize);
  Hash(Md().sha3_256, {{keys.encapsulation_key.data(), kMlKem768EncapsulationKeySize}},
       dk + kVecBytes + kMlKem768EncapsulationKeySize, kHashSize);
  std::memcpy(dk + kVecBytes + kMlKem768EncapsulationKeySize + kHashSize, z.data(), 32);
  return keys;
}

MlKem768Keys MlKem768KeyGen() {
  std::string seeds = RandomBytes(2 * kMlKemSeedSize);
  auto keys = MlKem768KeyGenFromSeeds(std::string_view(seeds).substr(0, kMlKemSeedSize),
                                      std::string_view(seeds).substr(kMlKemSeedSize));
  OPENSSL_cleanse(seeds.data(), seeds.size());
  return std::move(keys).value();  // the seeds have the right size
}

Result<MlKem768Encapsulation> MlKem768EncapsWith(std::string_view encapsulation_key,
                                                 std::string_view m) {
  if (encapsulation_key.size() != kMlKem768EncapsulationKeySize) {
    return Errorf("the ML-KEM-768 encapsulation key has {} bytes, not {}",
                  encapsulation_key.size(), kMlKem768EncapsulationKeySize);
  }
  if (m.size() != kMlKemSeedSize) {
    return Errorf("ML-KEM encapsulation needs {} random bytes", kMlKemSeedSize);
  }
  if (!ModulusCheck(encapsulation_key)) {
    return Error::New("the ML-KEM-768 encapsulation key has a coefficient out of range");
  }
  uint8_t ek_hash[kHashSize];
  Hash(Md().sha3_256, {{encapsulation_key.data(), encapsulation_key.size()}}, ek_hash, kHashSize);
  Wiped<uint8_t[64]> kr;  // K || r
  Hash(Md().sha3_512, {{m.data(), 32}, {ek_hash, kHashSize}}, kr.v, 64);
  MlKem768Encapsulation out;
  out.ciphertext.resize(kMlKem768CiphertextSize);
  PkeEncrypt(U8(encapsulation_key), U8(m), kr.v + 32, U8(out.ciphertext));
  out.shared_secret.assign(reinterpret_cast<const char*>(kr.v), kMlKemSharedSecretSize);
  return out;
}

Result<MlKem768Encapsulation> MlKem768Encaps(std::string_view encapsulation_key) {
  std::string m = RandomBytes(kMlKemSeedSize);
  auto out = MlKem768EncapsWith(encapsulation_key, m);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

Result<std::string> MlKem768Decaps(std::string_view decapsulation_key,
                                   std::string_view ciphertext) {
  if (ciphertext.size() != kMlKem768CiphertextSize) {
    return Errorf("the ML-KEM-768 ciphertext has {} bytes, not {}", ciphertext.size(),
                  kMlKem768CiphertextSize);
  }
  if (decapsulation_key.size() != kMlKem768DecapsulationKeySize) {
    return Errorf("the ML-KEM-768 decapsulation key has {} bytes, not {}",
                  decapsulation_key.size(), kMlKem768DecapsulationKeySize);
  }
  const uint8_t* dk = U8(decapsulation_key);
  const uint8_t* ek = dk + kVecBytes;
  const uint8_t* ek_hash = ek + kMlKem768EncapsulationKeySize;
  const uint8_t* z = ek_hash + kHashSize;
  uint8_t check[kHashSize];
  Hash(Md().sha3_256, {{ek, kMlKem768EncapsulationKeySize}}, check, kHashSize);
  if (CRYPTO_memcmp(check, ek_hash, kHashSize) != 0) {
    return Error::New("the ML-KEM-768 decapsulation key is damaged");
  }
  const uint8_t* c = U8(ciphertext);
  Wiped<uint8_t[32]> m;
  PkeDecrypt(dk, c, m.v);
  Wiped<uint8_t[64]> kr;  // K' || r'
  Hash(Md().sha3_512, {{m.v, 32}, {ek_hash, kHashSize}}, kr.v, 64);
  Wiped<uint8_t[32]> rejected;
  Hash(Md().shake256, {{z, 32}, {c, kMlKem768CiphertextSize}}, rejected.v, 32);
  Wiped<uint8_t[kMlKem768CiphertextSize]> again;
  PkeEncrypt(ek, m.v, kr.v + 32, again.v);
  uint8_t diff = 0;
  for (size_t i = 0; i < kMlKem768CiphertextSize; ++i) diff |= uint8_t(c[i] ^ again.v[i]);
  // 0xff when the ciphertext re-encrypts to itself, 0 otherwise.
  uint8_t keep = Opaque(uint8_t((uint32_t(diff) - 1) >> 8));
  std::string shared(kMlKemSharedSecretSize, '\0');
  for (size_t i = 0; i < kMlKemSharedSecretSize; ++i) {
    shared[i] = char((kr.v[i] & keep) | (rejected.v[i] & uint8_t(~keep)));
  }
  return shared;
}

}  // namespace ombrix::base
