// What a browser does on a site it was sent to: after a REALITY server passed the connection
// on to the real site, the page is fetched like a browser would, so that the site's logs see
// an ordinary visitor. One GET over HTTP/2 (HTTP/1.1 when the site did not pick h2), the
// answer read and dropped, all bounded in bytes and time; then the stream is closed.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "core/net.h"
#include "core/stream.h"
#include "core/tls13_shape.h"

namespace ombrix::core::reality {

struct SpiderVisit {
  std::string authority;  // the site's name
  std::string path = "/";
  tls13::HelloShape browser = tls13::HelloShape::kChrome;  // whose headers to send
  std::chrono::milliseconds limit{1500};
};

// The body bytes the site answered with (at most about 256 KiB are read).
Task<base::Result<size_t>> Spider(StreamPtr stream, const std::string& alpn,
                                  const SpiderVisit& visit);

}  // namespace ombrix::core::reality
