#include "routing/ru.h"

namespace ombrix::routing {

const std::vector<std::string>& ruDomains() {
  static const std::vector<std::string> domains = {
      "domain:ru",           "domain:su",         "domain:xn--p1ai",
      "domain:xn--80adxhks", "domain:xn--p1acf",  "domain:xn--d1acj3b",
      "domain:xn--80asehdb", "domain:xn--80aswg", "domain:xn--c1avg",
  };
  return domains;
}

const std::vector<std::string>& ruNetworks() {
  static const std::vector<std::string> networks = [] {
    std::vector<std::string> out;
    std::string_view text = ruNetworksText();
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    size_t pos = text.find_first_not_of(kSpace);
    while (pos != std::string_view::npos) {
      size_t end = text.find_first_of(kSpace, pos);
      out.emplace_back(text.substr(pos, end - pos));
      pos = text.find_first_not_of(kSpace, end);
    }
    return out;
  }();
  return networks;
}

}  // namespace ombrix::routing
