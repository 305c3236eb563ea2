// nginx ending TLS on a loopback port with the trusted test certificate, for tests that need
// an independent web server in front of, or instead of, a proxy server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "peers.h"

namespace ombrix::core::testing {

struct NginxOptions {
  std::string locations;  // inside the server block; any other path is answered 404
  // nginx 1.22 speaks TLS 1.2 only unless told otherwise.
  bool tls13 = false;
  bool http2 = true;  // HTTP/2 for clients that offer it
  // When set, each request is logged there as "<request line>|<user agent>".
  std::string access_log;
};

std::unique_ptr<Peer> StartNginx(const TempDir& dir, uint16_t port, const NginxOptions& options);

}  // namespace ombrix::core::testing
