// Server display names: a leading flag (two regional-indicator letters) and pictographs are
// decoration; Display strips them and Country reads the flag.
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/client.h"

namespace ombrix::ipc {
namespace {

constexpr char32_t kRegionalA = 0x1F1E6;
constexpr char32_t kRegionalZ = 0x1F1FF;

// Decodes the UTF-8 character at the start of `s`; `len` gets its length. An undecodable
// byte gives U+FFFD with length 1.
char32_t Decode(std::string_view s, size_t& len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  len = 1;
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 1) return c;
  if (n == 0 || s.size() < n) return 0xFFFD;
  char32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

bool Regional(char32_t c) { return c >= kRegionalA && c <= kRegionalZ; }

bool Decoration(char32_t c) {
  return Regional(c) || (c >= 0x1F300 && c <= 0x1FAFF) || c == 0xFE0F || c == U' ';
}

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string Display(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    size_t len = 0;
    if (!Decoration(Decode(name.substr(i), len))) break;
    i += len;
  }
  std::string_view rest = name.substr(i);
  while (!rest.empty() && Space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && Space(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

std::string Country(std::string_view name) {
  if (name.empty()) return "";
  size_t len1 = 0;
  char32_t first = Decode(name, len1);
  if (!Regional(first) || len1 >= name.size()) return "";
  size_t len2 = 0;
  char32_t second = Decode(name.substr(len1), len2);
  if (!Regional(second)) return "";
  return {static_cast<char>(first - 0x1F1A5), static_cast<char>(second - 0x1F1A5)};
}

}  // namespace ombrix::ipc
