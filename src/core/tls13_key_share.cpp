#include "core/tls13_key_share.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include "base/mlkem.h"

namespace ombrix::core::tls13 {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The raw-key type for the Montgomery curves, 0 for the NIST ones.
int RawType(uint16_t group) {
  if (group == kX25519) return EVP_PKEY_X25519;
  if (group == kX448) return EVP_PKEY_X448;
  return 0;
}

const char* CurveName(uint16_t group) {
  switch (group) {
    case kSecp256r1:
      return "P-256";
    case kSecp384r1:
      return "P-384";
    case kSecp521r1:
      return "P-521";
    default:
      return nullptr;
  }
}

// The peer's uncompressed point as a key on the curve; OpenSSL checks it lies on the curve.
PkeyPtr NistPublic(uint16_t group, std::string_view point) {
  if (point.empty() || point[0] != 4) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(CurveName(group)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return PkeyPtr(key);
}

// The (EC)DH secret of `mine` and `theirs`; X25519 refuses a low-order point here (an all-zero
// secret).
base::Result<std::string> Derive(EVP_PKEY* mine, EVP_PKEY* theirs, uint16_t group) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine, nullptr));
  size_t size = 0;
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1) {
    return base::Errorf("the server's {} key share is unusable", GroupName(group));
  }
  std::string shared(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &size) != 1) {
    return base::Errorf("the server's {} key share is unusable", GroupName(group));
  }
  shared.resize(size);
  return shared;
}

PkeyPtr RawPublic(int type, std::string_view key) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key(
      type, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
}

constexpr size_t kX25519Size = 32;

struct WipedString {
  void operator()(std::string* s) const {
    OPENSSL_cleanse(s->data(), s->size());
    delete s;
  }
};

}  // namespace

bool KeyShareSupported(uint16_t group) {
  return RawType(group) != 0 || CurveName(group) != nullptr || group == kX25519MlKem768;
}

const char* GroupName(uint16_t group) {
  if (group == kX25519MlKem768) return "X25519MLKEM768";
  if (group == kX25519) return "x25519";
  if (group == kX448) return "x448";
  const char* curve = CurveName(group);
  return curve != nullptr ? curve : "an unknown group";
}

base::Result<KeyShare> KeyShare::Wrap(uint16_t group, PkeyPtr key) {
  if (key == nullptr) return base::Errorf("cannot make a {} key", GroupName(group));
  std::string pub;
  if (RawType(group) != 0) {
    size_t size = 0;
    if (EVP_PKEY_get_raw_public_key(key.get(), nullptr, &size) != 1) {
      return base::Errorf("cannot make a {} key", GroupName(group));
    }
    pub.resize(size);
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                    &size) != 1) {
      return base::Errorf("cannot make a {} key", GroupName(group));
    }
  } else {
    unsigned char* point = nullptr;
    size_t size = EVP_PKEY_get1_encoded_public_key(key.get(), &point);
    if (size == 0) return base::Errorf("cannot make a {} key", GroupName(group));
    pub.assign(reinterpret_cast<char*>(point), size);
    OPENSSL_free(point);
  }
  return KeyShare(group, std::move(key), std::move(pub));
}

base::Result<KeyShare> KeyShare::GenerateHybrid() {
  OMBRIX_ASSIGN_OR_RETURN(KeyShare share, Generate(kX25519));
  base::MlKem768Keys kem = base::MlKem768KeyGen();
  share.group_ = kX25519MlKem768;
  share.public_ = kem.encapsulation_key + share.public_;
  share.decapsulation_key_.reset(new std::string(std::move(kem.decapsulation_key)), WipedString());
  return share;
}

base::Result<KeyShare> KeyShare::Generate(uint16_t group) {
  if (group == kX25519MlKem768) return GenerateHybrid();
  if (int raw = RawType(group); raw != 0) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(raw, nullptr));
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1) {
      return base::Errorf("cannot make a {} key", GroupName(group));
    }
    return Wrap(group, PkeyPtr(key));
  }
  const char* curve = CurveName(group);
  if (curve == nullptr) return base::Errorf("no key share for group {:#06x}", group);
  return Wrap(group, PkeyPtr(EVP_EC_gen(curve)));
}

base::Result<KeyShare> KeyShare::FromPrivate(uint16_t group, std::string_view private_key) {
  if (group == kX25519MlKem768) {
    return base::Errorf("a {} key share cannot be made from a private key", GroupName(group));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(private_key.data());
  if (int raw = RawType(group); raw != 0) {
    return Wrap(group,
                PkeyPtr(EVP_PKEY_new_raw_private_key(raw, nullptr, bytes, private_key.size())));
  }
  const char* curve = CurveName(group);
  if (curve == nullptr) return base::Errorf("no key share for group {:#06x}", group);
  BIGNUM* scalar = BN_bin2bn(bytes, int(private_key.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  PkeyPtr key;
  EC_GROUP* ec = EC_GROUP_new_by_curve_name(
      group == kSecp256r1 ? NID_X9_62_prime256v1 : group == kSecp384r1 ? NID_secp384r1 : NID_secp521r1);
  EC_POINT* point = ec != nullptr ? EC_POINT_new(ec) : nullptr;
  unsigned char* pub = nullptr;
  size_t pub_size = 0;
  if (scalar != nullptr && build != nullptr && point != nullptr &&
      EC_POINT_mul(ec, point, scalar, nullptr, nullptr, nullptr) == 1) {
    pub_size = EC_POINT_point2buf(ec, point, POINT_CONVERSION_UNCOMPRESSED, &pub, nullptr);
  }
  if (pub_size > 0 &&
      OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, scalar) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_size) == 1) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params) == 1) {
      key.reset(made);
    }
    OSSL_PARAM_free(params);
  }
  OPENSSL_free(pub);
  EC_POINT_free(point);
  EC_GROUP_free(ec);
  OSSL_PARAM_BLD_free(build);
  BN_free(scalar);
  return Wrap(group, std::move(key));
}

base::Result<std::string> KeyShare::Agree(std::string_view peer) const {
  if (group_ == kX25519MlKem768) return AgreeHybrid(peer);
  PkeyPtr theirs;
  if (int raw = RawType(group_); raw != 0) {
    if (peer.size() != public_.size()) {
      return base::Errorf("the server's {} key share has the wrong size", GroupName(group_));
    }
    theirs = RawPublic(raw, peer);
  } else {
    theirs = NistPublic(group_, peer);
  }
  if (theirs == nullptr) return base::Errorf("the server's {} key share is malformed", GroupName(group_));
  return Derive(key_.get(), theirs.get(), group_);
}

base::Result<std::string> KeyShare::AgreeHybrid(std::string_view peer) const {
  if (peer.size() != base::kMlKem768CiphertextSize + kX25519Size) {
    return base::Errorf("the server's {} key share has {} bytes, not {}", GroupName(group_),
                        peer.size(), base::kMlKem768CiphertextSize + kX25519Size);
  }
  PkeyPtr theirs = RawPublic(EVP_PKEY_X25519, peer.substr(base::kMlKem768CiphertextSize));
  if (theirs == nullptr) {
    return base::Errorf("the server's {} key share is malformed", GroupName(group_));
  }
  OMBRIX_ASSIGN_OR_RETURN(
      std::string kem,
      base::MlKem768Decaps(*decapsulation_key_, peer.substr(0, base::kMlKem768CiphertextSize)));
  auto ecdh = Derive(key_.get(), theirs.get(), group_);
  std::string shared;
  if (ecdh.ok()) {
    shared.reserve(kem.size() + ecdh->size());
    shared.append(kem).append(*ecdh);
    OPENSSL_cleanse(ecdh->data(), ecdh->size());
  }
  OPENSSL_cleanse(kem.data(), kem.size());
  if (!ecdh.ok()) return ecdh.error();
  return shared;
}

}  // namespace ombrix::core::tls13
