#include "base/encoding.h"

#include <array>

namespace ombrix::base {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view in, std::string_view alphabet, bool require_pad) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) value[uint8_t(alphabet[i])] = int8_t(i);

  size_t data_len = in.size();
  while (data_len > 0 && in[data_len - 1] == '=') --data_len;
  size_t padding = in.size() - data_len;
  if (padding > 2) return Errorf("illegal base64 data at input byte {}", data_len);
  if (require_pad && in.size() % 4 != 0) {
    return Errorf("illegal base64 data at input byte {}", in.size() - in.size() % 4);
  }
  if (padding > 0 && in.size() % 4 != 0) {
    return Errorf("illegal base64 data at input byte {}", data_len);
  }
  if (data_len % 4 == 1) return Errorf("illegal base64 data at input byte {}", data_len - 1);

  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = value[uint8_t(in[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so every text decodes from exactly one byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Errorf("illegal base64 data at input byte {}", data_len - 1);
  }
  return out;
}

}  // namespace

std::string Base64(std::string_view bytes) { return Encode(bytes, kStd, true); }
Result<std::string> DecodeBase64(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URL(std::string_view bytes) { return Encode(bytes, kURL, false); }
Result<std::string> DecodeBase64URL(std::string_view text) { return Decode(text, kURL, false); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Errorf("encoding/hex: invalid byte: {}", hi < 0 ? text[i] : text[i + 1]);
    }
    out += char(hi << 4 | lo);
  }
  return out;
}

}  // namespace ombrix::base
