/*
 * Holds the built-in domain matchers and splits the network text at ASCII white space into a list,
 * each built once on first call and returned by reference.
 */
#include "routing/ru.h"

#include "base/strings.h"

namespace ombrix::routing {

const std::vector<std::string>& RuDomains() {
  static const std::vector<std::string> domains = {
      "domain:ru",           "domain:su",         "domain:xn--p1ai",
      "domain:xn--80adxhks", "domain:xn--p1acf",  "domain:xn--d1acj3b",
      "domain:xn--80asehdb", "domain:xn--80aswg", "domain:xn--c1avg",
  };
  return domains;
}

const std::vector<std::string>& RuNetworks() {
  static const std::vector<std::string> networks = [] {
    std::vector<std::string> out;
    std::string_view text = RuNetworksText();
    size_t pos = text.find_first_not_of(base::kAsciiSpace);
    while (pos != std::string_view::npos) {
      size_t end = text.find_first_of(base::kAsciiSpace, pos);
      out.emplace_back(text.substr(pos, end - pos));
      // After the last word end may be npos: substr then took the rest, and this search returns
      // npos and ends the loop.
      pos = text.find_first_not_of(base::kAsciiSpace, end);
    }
    return out;
  }();
  return networks;
}

}  // namespace ombrix::routing
