#include "auth/login_page.h"

#include <fmt/format.h>

namespace ombrix::auth {
namespace {

std::string EscapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string LoginPage(const std::string& title, const std::string& text) {
  std::string t = EscapeHTML(title);
  return fmt::format(
      "<!doctype html>\n"
      "<html>\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{0}</title>\n"
      "</head>\n"
      "<body style=\"font: 16px system-ui, sans-serif; max-width: 32em; "
      "margin: 15vh auto 0; padding: 0 16px\">\n"
      "<h1 style=\"font-weight: 600\">{0}</h1>\n"
      "<p>{1}</p>\n"
      "</body>\n"
      "</html>\n",
      t, EscapeHTML(text));
}

}  // namespace ombrix::auth
