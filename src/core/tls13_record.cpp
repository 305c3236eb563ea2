#include "core/tls13_record.h"

#include <fmt/format.h>

#include "core/tls13_wire.h"

namespace ombrix::core::tls13 {

base::Result<std::optional<Record>> CutRecord(std::string_view in) {
  if (in.size() < kRecordHeader) return std::optional<Record>();
  auto type = uint8_t(in[0]);
  if (type < kChangeCipherSpec || type > kApplicationData || in[1] != 3) {
    return base::Errorf("the server sent something other than a TLS record (first bytes {:02x} "
                        "{:02x} {:02x})",
                        type, uint8_t(in[1]), uint8_t(in[2]));
  }
  size_t length = size_t(uint8_t(in[3])) << 8 | uint8_t(in[4]);
  if (length > kMaxCiphertext) {
    return base::Errorf("the server sent a record of {} bytes, over the limit", length);
  }
  if (in.size() < kRecordHeader + length) return std::optional<Record>();
  return std::optional<Record>(Record{type, in.substr(kRecordHeader, length), kRecordHeader + length});
}

std::string PlainRecord(uint8_t type, std::string_view fragment) {
  std::string out;
  out.reserve(kRecordHeader + fragment.size());
  PutU8(out, type);
  PutU16(out, 0x0303);
  PutVector(out, 2, fragment);
  return out;
}

base::Result<RecordProtection> RecordProtection::New(const CipherSuite& suite,
                                                     std::string_view secret) {
  TrafficKeys keys = KeysFromSecret(suite, secret);
  OMBRIX_ASSIGN_OR_RETURN(Aead aead, Aead::New(suite.aead, keys.key));
  return RecordProtection(std::move(aead), std::move(keys.iv));
}

void RecordProtection::Nonce(uint8_t out[12]) const {
  for (size_t i = 0; i < 12; ++i) out[i] = uint8_t(iv_[i]);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(sequence_ >> (8 * i));
}

std::string RecordProtection::Seal(uint8_t type, std::string_view content) {
  size_t inner = content.size() + 1;
  std::string out;
  out.resize(kRecordHeader + inner + kAeadTag);
  out[0] = char(kApplicationData);
  out[1] = 3;
  out[2] = 3;
  out[3] = char(uint8_t((inner + kAeadTag) >> 8));
  out[4] = char(uint8_t(inner + kAeadTag));
  auto* body = reinterpret_cast<uint8_t*>(out.data() + kRecordHeader);
  std::copy(content.begin(), content.end(), reinterpret_cast<char*>(body));
  body[content.size()] = type;
  uint8_t nonce[12];
  Nonce(nonce);
  aead_.Seal(Bytes(nonce, 12), Bytes(body, inner), AsBytes(std::string_view(out).substr(0, kRecordHeader)),
             body);
  ++sequence_;
  return out;
}

base::Result<std::string_view> RecordProtection::Open(const Record& record, std::string& scratch,
                                                      uint8_t& type) {
  if (record.fragment.size() < kAeadTag + 1) {
    return base::Error::New("the server sent an encrypted record too short to hold anything");
  }
  std::string header;
  PutU8(header, record.type);
  PutU16(header, 0x0303);
  PutU16(header, uint32_t(record.fragment.size()));
  scratch.resize(record.fragment.size() - kAeadTag);
  uint8_t nonce[12];
  Nonce(nonce);
  if (!aead_.Open(Bytes(nonce, 12), AsBytes(record.fragment), AsBytes(header),
                  reinterpret_cast<uint8_t*>(scratch.data()))) {
    return base::Error::New("a record from the server does not decrypt (bad_record_mac)");
  }
  ++sequence_;
  size_t end = scratch.size();
  while (end > 0 && scratch[end - 1] == 0) --end;
  if (end == 0) return base::Error::New("the server sent a record with no content type");
  if (end - 1 > kMaxPlaintext) return base::Error::New("the server sent an overlong record");
  type = uint8_t(scratch[end - 1]);
  return std::string_view(scratch).substr(0, end - 1);
}

std::string AlertName(uint8_t description) {
  switch (description) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 90: return "user_canceled";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 113: return "bad_certificate_status_response";
    case 115: return "unknown_psk_identity";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return fmt::format("alert {}", description);
  }
}

}  // namespace ombrix::core::tls13
