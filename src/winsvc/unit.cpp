/*
 * Builds a systemd unit by copying a template line by line and swapping in the program's path.
 * UnitFile rejects relative paths and control characters first, as QuoteExecPath has no escape for
 * them.
 */
#include "winsvc/unit.h"

#include <sstream>

#include "base/quote.h"
#include "winsvc/unit_text.h"

namespace ombrix::winsvc {

std::string QuoteExecPath(std::string_view path) {
  std::string out;
  bool quote = false;
  for (char c : path) {
    if (c == '%' || c == '$') {
      out += c;  // systemd's specifier and variable signs, doubled to stand for themselves
    } else if (c == '\\' || c == '"') {
      out += '\\';
      quote = true;
    } else if (c == ' ' || c == '\t' || c == '\'') {
      quote = true;
    }
    // Runs for special characters too, so `a%b` becomes `a%%b` and `a"b` becomes `"a\"b"`.
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

base::Result<std::string> UnitFile(std::string_view binary) {
  if (binary.empty() || binary.front() != '/') {
    return base::Errorf("service program {} is not an absolute path", base::Quote(binary));
  }
  // Unsigned, so that UTF-8 bytes above 0x7f don't compare as negative and fail the check.
  for (unsigned char c : binary) {
    if (c < 0x20 || c == 0x7f) {
      return base::Errorf("service program {} holds control characters", base::Quote(binary));
    }
  }
  std::istringstream in(kUnitTemplate);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ExecStart=", 0) == 0) line = "ExecStart=" + QuoteExecPath(binary);
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace ombrix::winsvc
