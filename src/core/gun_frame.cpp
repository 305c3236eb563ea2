#include "core/gun_frame.h"

#include <cstdint>

namespace ombrix::core {

namespace {

constexpr size_t kPrefix = 5;

void AppendVarint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(char(uint8_t(n) | 0x80));
    n >>= 7;
  }
  out.push_back(char(n));
}

// The varint at `at` in `m`, moving `at` past it.
base::Result<uint64_t> ReadVarint(std::string_view m, size_t& at) {
  uint64_t n = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= m.size()) return base::Error::New("truncated varint");
    uint8_t b = uint8_t(m[at++]);
    n |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return n;
  }
  return base::Error::New("varint longer than 10 bytes");
}

// The bytes of every field 1 of one protobuf message; other fields are skipped.
base::Error AppendCarried(std::string_view m, std::string& out) {
  size_t at = 0;
  while (at < m.size()) {
    OMBRIX_ASSIGN_OR_RETURN(uint64_t key, ReadVarint(m, at));
    uint64_t field = key >> 3;
    size_t skip = 0;
    switch (key & 7) {
      case 0:
        OMBRIX_RETURN_IF_ERROR(ReadVarint(m, at).error());
        break;
      case 1:
        skip = 8;
        break;
      case 5:
        skip = 4;
        break;
      case 2: {
        OMBRIX_ASSIGN_OR_RETURN(uint64_t size, ReadVarint(m, at));
        if (size > m.size() - at) return base::Error::New("field longer than its message");
        if (field == 1) out.append(m.substr(at, size_t(size)));
        skip = size_t(size);
        break;
      }
      default:
        return base::Errorf("unknown protobuf wire type {}", key & 7);
    }
    if (field == 0) return base::Error::New("protobuf field number 0");
    if (skip > m.size() - at) return base::Error::New("field longer than its message");
    at += skip;
  }
  return {};
}

}  // namespace

void AppendGunMessage(std::string& out, std::span<const char> data) {
  std::string field;
  field.push_back(0x0a);  // field 1, length-delimited
  AppendVarint(field, data.size());
  uint32_t length = uint32_t(field.size() + data.size());
  out.push_back(0);  // not compressed
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(uint8_t(length >> shift)));
  out += field;
  out.append(data.data(), data.size());
}

void GunReader::Append(std::span<const char> bytes) {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes.data(), bytes.size());
}

base::Error GunReader::Drain(std::string& out) {
  while (buffer_.size() - start_ >= kPrefix) {
    std::string_view rest = std::string_view(buffer_).substr(start_);
    uint8_t flag = uint8_t(rest[0]);
    if (flag != 0) {
      return flag == 1 ? base::Error::New("compressed message (no compression was offered)")
                       : base::Errorf("invalid message flag {}", flag);
    }
    size_t length = 0;
    for (size_t i = 1; i < kPrefix; ++i) length = (length << 8) | uint8_t(rest[i]);
    if (length > kMaxGunMessage) return base::Errorf("message of {} bytes is too large", length);
    if (rest.size() - kPrefix < length) break;
    OMBRIX_RETURN_IF_ERROR(AppendCarried(rest.substr(kPrefix, length), out));
    start_ += kPrefix + length;
  }
  return {};
}

}  // namespace ombrix::core
