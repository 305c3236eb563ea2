// The TLS 1.3 record layer (RFC 8446, 5): records cut from a byte buffer, and the protection
// of one direction: AEAD under the traffic key with the sequence number in the nonce, the
// inner content type after the content and the zero padding stripped on opening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/aead.h"
#include "core/tls13_keys.h"

namespace ombrix::core::tls13 {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kRecordHeader = 5;
inline constexpr size_t kMaxPlaintext = 16384;
// Content, type byte and padding together, plus the tag (RFC 8446, 5.2).
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

struct Record {
  uint8_t type;
  std::string_view fragment;
  size_t size;  // header included: what to take off the buffer
};

// The first record in `in`, nothing while it is incomplete, a failure when the header is not
// a TLS record's or the length is over the limit.
base::Result<std::optional<Record>> CutRecord(std::string_view in);

// A record's header and body as written.
std::string PlainRecord(uint8_t type, std::string_view fragment);

// One direction's protection. The sequence number starts at 0 with each new secret.
class RecordProtection {
 public:
  static base::Result<RecordProtection> New(const CipherSuite& suite, std::string_view secret);

  // A whole record carrying `content` of `type` (at most kMaxPlaintext bytes).
  std::string Seal(uint8_t type, std::string_view content);
  // Opens an application_data record in place; `type` gets the inner type, the result is the
  // content. A bad tag, all-zero inner plaintext or an overlong one fails.
  base::Result<std::string_view> Open(const Record& record, std::string& scratch, uint8_t& type);

 private:
  explicit RecordProtection(Aead aead, std::string iv) : aead_(std::move(aead)), iv_(std::move(iv)) {}
  void Nonce(uint8_t out[12]) const;

  Aead aead_;
  std::string iv_;
  uint64_t sequence_ = 0;
};

// A human-readable name for an alert's description code.
std::string AlertName(uint8_t description);

}  // namespace ombrix::core::tls13
