// URL pieces: escaping, form encoding and query parsing as browsers and servers expect them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::http {

// Form values: every name with its values in order. std::map keeps names sorted, which is
// the order EncodeForm writes them in.
using Values = std::map<std::string, std::vector<std::string>>;

// Query escaping: unreserved characters stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// One path segment: unreserved characters and a few sub-delimiters stay, "/" becomes %2F.
std::string PathEscape(std::string_view s);
// "a=1&b=x+y", names sorted, values in their order.
std::string EncodeForm(const Values& values);
// %XX escapes decoded ("+" stays, as in a path); nullopt on a broken escape.
std::optional<std::string> PathUnescape(std::string_view s);
// The reverse of EncodeForm; "+" is a blank. Pieces with a bad escape are skipped.
Values ParseQuery(std::string_view query);
// The first value of `name`, or empty.
std::string First(const Values& values, const std::string& name);

// The parts of an absolute or relative URL that callers look at.
struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string host;    // with the port, as written
  std::string path;
  std::string query;  // without the "?"
};
// Splits a URL; nullopt when it cannot be one (control characters, a bad scheme, a bad
// percent escape).
std::optional<URL> ParseURL(std::string_view text);

}  // namespace ombrix::http
