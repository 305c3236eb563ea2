// Normalisers of rule values. Each takes one trimmed value and gives its stored form or a
// Russian problem text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::routing {

// "domain" values: "keyword:", "regexp:", "full:", "domain:" matchers, or anything `host`
// accepts (stored as "domain:" + host).
base::Result<std::string> Domain(std::string_view value);
// A host name out of what users paste: a URL, a wildcard, a host with a port; lower case,
// IDNA to ASCII.
base::Result<std::string> Host(std::string_view value);
// "ip" values: a network with its host bits cleared, or one address as a full-length prefix.
base::Result<std::string> Network(std::string_view value);
// "process" values: a program name or path, exactly as typed.
base::Result<std::string> Process(std::string_view value);
// "category" values: "name[@attr...]" in lower case, without a leading "geosite:".
base::Result<std::string> Category(std::string_view value);

// Unicode simple lower-casing of UTF-8 text; invalid bytes become U+FFFD.
std::string Lower(std::string_view text);

}  // namespace ombrix::routing
