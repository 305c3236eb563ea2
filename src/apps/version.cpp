#include "apps/version.h"

#include <vector>

#include "base/quote.h"

namespace ombrix::apps {

base::Result<int64_t> VersionCode(std::string_view version) {
  std::string_view v = version;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return base::Errorf("apps: version {} is not MAJOR.MINOR.PATCH", base::Quote(version));
  }
  int64_t code = 0;
  for (std::string_view part : parts) {
    bool ok = !part.empty() && part.size() <= 3 && (part.size() == 1 || part.front() != '0');
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') ok = false;
      n = n * 10 + (c - '0');
    }
    if (!ok) {
      return base::Errorf("apps: version {} is not MAJOR.MINOR.PATCH (each 0–999)",
                          base::Quote(version));
    }
    code = code * 1000 + n;
  }
  return code;
}

}  // namespace ombrix::apps
