// The requests of the xhttp transport: each proxied connection is one session, named by a
// random UUID; the download is a GET of "<path><session>", the upload either numbered POSTs
// "<path><session>/<seq>" (packet-up) or one streaming POST of "<path><session>" (stream-up),
// or both ways ride a single POST of "<path>" (stream-one). Every request carries an
// "x_padding" of random length in its Referer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/h2_session.h"
#include "core/proxy_config.h"

namespace ombrix::core {

struct XhttpClientSettings {
  std::string host;   // the Host header (":authority" over HTTP/2)
  std::string path;   // ends with "/"
  std::string query;  // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  XhttpSettings xhttp;
  bool tls = false;
};

// A random value of the range.
size_t PickInRange(const SizeRange& range);
// A version 4 UUID in its text form.
std::string NewXhttpSession();
// "<path><session>[/<seq>][?query]"; an empty session gives the path alone.
std::string XhttpTarget(const XhttpClientSettings& s, const std::string& session,
                        std::optional<uint64_t> seq);
// The header fields each request carries besides the method and target: Host, the configured
// ones, a browser's User-Agent unless one is configured, and the padded Referer.
std::vector<std::pair<std::string, std::string>> XhttpFields(const XhttpClientSettings& s);
// An HTTP/1.1 request head for `target`; a body of `content_length` bytes follows when given.
std::string XhttpHead(const XhttpClientSettings& s, const std::string& method,
                      const std::string& target, std::optional<size_t> content_length);
// The same request for HTTP/2; `streaming` marks a POST whose body is the upload.
H2Request XhttpH2Request(const XhttpClientSettings& s, const std::string& method,
                         const std::string& target, bool streaming);

}  // namespace ombrix::core
