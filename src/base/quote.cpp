#include "base/quote.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace ombrix::base {

size_t DecodeRune(std::string_view s, char32_t& rune) {
  auto b = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() < len) return 0;
  char32_t r = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = r << 6 | (b(i) & 0x3F);
  }
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

namespace {

constexpr std::string_view kEllipsis = "…";

// The start of `text` of at most `max_bytes` bytes that ends where a character begins.
std::string_view Cut(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  for (int back = 0; back < 3 && end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80; ++back) --end;
  return text.substr(0, end);
}

}  // namespace

std::string Abbreviate(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(Cut(text, max_bytes - std::min(max_bytes, kEllipsis.size()))) +
         std::string(kEllipsis);
}

std::string QuoteAbbreviated(std::string_view text, size_t max_bytes) {
  std::string_view cut = Cut(text, max_bytes);
  return cut.size() == text.size() ? Quote(text) : Quote(cut) + std::string(kEllipsis);
}

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  switch (u_charType(UChar32(rune))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t r = 0;
    size_t len = DecodeRune(text, r);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", uint8_t(text[0]));
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, len);
    text.remove_prefix(len);
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      out += raw;
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", uint32_t(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", uint32_t(r));
    } else {
      out += fmt::format("\\U{:08x}", uint32_t(r));
    }
  }
  out += '"';
  return out;
}

}  // namespace ombrix::base
