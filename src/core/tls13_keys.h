// The TLS 1.3 key schedule (RFC 8446, 7.1): HKDF-Extract and HKDF-Expand-Label on the cipher
// suite's hash, the handshake and application traffic secrets, and the keys and IVs the
// record layer runs on.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/aead.h"

namespace ombrix::core::tls13 {

inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChacha20Poly1305Sha256 = 0x1303;

struct CipherSuite {
  uint16_t id;
  AeadKind aead;
  const EVP_MD* md;
  size_t hash_size;
  const char* name;
};

// The TLS 1.3 suite with this code, or nothing for any other.
std::optional<CipherSuite> SuiteById(uint16_t id);

std::string Hash(const CipherSuite& suite, std::string_view data);
std::string Hmac(const CipherSuite& suite, std::string_view key, std::string_view data);
std::string HkdfExtract(const CipherSuite& suite, std::string_view salt, std::string_view ikm);
std::string HkdfExpandLabel(const CipherSuite& suite, std::string_view secret,
                            std::string_view label, std::string_view context, size_t length);

struct TrafficKeys {
  std::string key;
  std::string iv;  // 12 bytes
};
TrafficKeys KeysFromSecret(const CipherSuite& suite, std::string_view secret);
// The secret after a KeyUpdate.
std::string NextSecret(const CipherSuite& suite, std::string_view secret);
// The Finished message's verify_data for `base_key` (a traffic secret) over `transcript_hash`.
std::string FinishedData(const CipherSuite& suite, std::string_view base_key,
                         std::string_view transcript_hash);

// The secrets a full handshake without a pre-shared key derives, in order.
class KeySchedule {
 public:
  explicit KeySchedule(const CipherSuite& suite) : suite_(suite) {}
  // After ServerHello: the shared (EC)DHE secret and the hash of ClientHello..ServerHello.
  void Handshake(std::string_view shared, std::string_view hello_hash);
  // After the server's Finished: the hash of ClientHello..server Finished.
  void Application(std::string_view server_finished_hash);

  const CipherSuite& suite() const { return suite_; }
  const std::string& client_handshake() const { return client_handshake_; }
  const std::string& server_handshake() const { return server_handshake_; }
  const std::string& client_application() const { return client_application_; }
  const std::string& server_application() const { return server_application_; }

 private:
  std::string Derive(std::string_view secret, std::string_view label, std::string_view hash);

  CipherSuite suite_;
  std::string handshake_secret_;
  std::string client_handshake_, server_handshake_;
  std::string client_application_, server_application_;
};

}  // namespace ombrix::core::tls13
