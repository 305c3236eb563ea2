/*
 * Escapes, unescapes and splits URL text byte by byte, keeping no state between calls. The query
 * and path functions share Unreserved, Escape and Unescape, and differ in which characters they
 * keep and in how they treat a blank and "+". ParseURL peels the parts off in a fixed order,
 * fragment, scheme, query and host, and what is left is the path. Only the path is decoded there;
 * the query stays raw so that ParseQuery can split it before decoding.
 */
#include "http/url.h"

#include <cctype>

namespace ombrix::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char because isalnum is undefined for negative values.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The high four bits give the first digit and the low four the second: "/" is 0x2F, so 2 and 15
// give "%2F".
void Escape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Undoes %XX (and "+" when `plus` is set); nullopt on a broken escape.
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes and gives 4 * 16 + 1 = 65, "A", while
      // "%4" is a broken escape.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Works on bytes, so each byte of a UTF-8 character gets its own escape: "a b&é" becomes
// "a+b%26%C3%A9".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      Escape(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      Escape(out, c);
    }
  }
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string EncodeForm(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      // Every pair written leaves at least "=", so non-empty output means a separator is due. A
      // name with an empty list writes nothing.
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

// Every name in the result has at least one value, which SplitTarget in the HTTP server needs when
// it takes the front one.
Values ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Moves on before any continue below, or a skipped piece would be read again forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
    size_t eq = piece.find('=');
    auto name = Unescape(piece.substr(0, eq), true);
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!name || !value) continue;
    values[*name].push_back(*value);
  }
  return values;
}

std::string First(const Values& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

std::optional<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL url;
  // The fragment goes first, so a ":" or "?" inside it is not taken for a delimiter.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);

  // A scheme is a letter followed by letters, digits, "+", "-" or "." before the first ":".
  size_t colon = text.find(':');
  size_t first_special = text.find_first_of("/?");
  // With no "/" or "?", first_special is npos, the largest value, and any colon counts. In "/a:b"
  // the colon comes after the slash, so there is no scheme.
  if (colon != std::string_view::npos && colon < first_special) {
    std::string_view scheme = text.substr(0, colon);
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) {
      return std::nullopt;
    }
    for (unsigned char c : scheme) {
      if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') return std::nullopt;
      url.scheme += static_cast<char>(std::tolower(c));
    }
    text = text.substr(colon + 1);
  }
  if (size_t q = text.find('?'); q != std::string_view::npos) {
    url.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  // The query is already gone, so only "/" or the end can close the host: "//h?x=1" gives host "h"
  // and an empty path.
  if (text.rfind("//", 0) == 0) {
    text = text.substr(2);
    size_t slash = text.find('/');
    url.host = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    for (unsigned char c : url.host) {
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}') {
        return std::nullopt;
      }
    }
  }
  // Decoding comes last so that an escaped delimiter does not split anything: "/a%3Fb" gives the
  // path "/a?b" and no query.
  auto path = Unescape(text, false);
  if (!path) return std::nullopt;
  url.path = std::move(*path);
  return url;
}

}  // namespace ombrix::http
