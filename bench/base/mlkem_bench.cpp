// ML-KEM-768's three operations, beside X25519's key generation and agreement on libcrypto
// (what the hybrid key share adds to a handshake, against what a plain share costs).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/mlkem.h"

namespace ombrix::base {
namespace {

template <class T>
T Must(Result<T> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MlKem768KeyGen());
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  MlKem768Keys keys = MlKem768KeyGen();
  for (auto _ : state) benchmark::DoNotOptimize(Must(MlKem768Encaps(keys.encapsulation_key)));
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  MlKem768Keys keys = MlKem768KeyGen();
  auto sent = Must(MlKem768Encaps(keys.encapsulation_key));
  // A genuine ciphertext and a random one take the same path.
  std::string ciphertext =
      state.range(0) == 0 ? sent.ciphertext : RandomBytes(kMlKem768CiphertextSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Must(MlKem768Decaps(keys.decapsulation_key, ciphertext)));
  }
  state.SetLabel(state.range(0) == 0 ? "genuine" : "rejected");
}
BENCHMARK(BM_MlKem768Decaps)->Arg(0)->Arg(1);

EVP_PKEY* X25519Key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void BM_X25519KeyGen(benchmark::State& state) {
  for (auto _ : state) EVP_PKEY_free(X25519Key());
}
BENCHMARK(BM_X25519KeyGen);

void BM_X25519Agree(benchmark::State& state) {
  EVP_PKEY* mine = X25519Key();
  EVP_PKEY* theirs = X25519Key();
  unsigned char out[32];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    size_t size = sizeof out;
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, theirs) != 1 ||
        EVP_PKEY_derive(ctx, out, &size) != 1) {
      std::abort();
    }
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
}
BENCHMARK(BM_X25519Agree);

}  // namespace
}  // namespace ombrix::base
