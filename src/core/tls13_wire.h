// Reading and writing the big-endian integers and length-prefixed vectors TLS messages are made
// of. A reader never reads past its input: a short or overlong field fails the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::core::tls13 {

class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}

  bool U8(uint8_t& v) { return Int(1, v); }
  bool U16(uint16_t& v) { return Int(2, v); }
  bool U24(uint32_t& v) { return Int(3, v); }
  bool Bytes(size_t n, std::string_view& out) {
    if (in_.size() < n) return false;
    out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // A vector whose length comes first in `width` bytes (1, 2 or 3).
  bool Vector(int width, std::string_view& out) {
    uint32_t n = 0;
    return Int(width, n) && Bytes(n, out);
  }
  bool empty() const { return in_.empty(); }
  std::string_view rest() const { return in_; }

 private:
  template <class T>
  bool Int(int width, T& v) {
    if (in_.size() < size_t(width)) return false;
    uint32_t x = 0;
    for (int i = 0; i < width; ++i) x = x << 8 | uint8_t(in_[size_t(i)]);
    in_.remove_prefix(size_t(width));
    v = T(x);
    return true;
  }
  std::string_view in_;
};

inline void PutInt(std::string& out, int width, uint32_t v) {
  for (int i = width - 1; i >= 0; --i) out.push_back(char(uint8_t(v >> (8 * i))));
}
inline void PutU8(std::string& out, uint32_t v) { PutInt(out, 1, v); }
inline void PutU16(std::string& out, uint32_t v) { PutInt(out, 2, v); }
inline void PutU24(std::string& out, uint32_t v) { PutInt(out, 3, v); }
// `body` with its length in front in `width` bytes.
inline void PutVector(std::string& out, int width, std::string_view body) {
  PutInt(out, width, uint32_t(body.size()));
  out.append(body);
}

}  // namespace ombrix::core::tls13
