// nginx as an independent web server for tests: in front of, or instead of, a proxy server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "peers.h"

namespace ombrix::core::testing {

// nginx in the foreground as a child, one worker, its pid, log and temporary files in `dir`,
// with `servers` (its server blocks) inside the http block, after `http_head` (directives of
// the http block itself, such as logging).
std::unique_ptr<Peer> StartNginxWith(const TempDir& dir, const std::string& servers,
                                     const std::string& http_head = "access_log off;");

struct NginxOptions {
  std::string locations;  // inside the server block
  bool answer_404 = true;  // any path `locations` leaves out is answered 404
  bool tls = true;         // false: in the clear
  // nginx 1.22 speaks TLS 1.2 only unless told otherwise.
  bool tls13 = false;
  bool http2 = true;  // HTTP/2 for clients that offer it (without TLS: HTTP/2 only)
  // When set, each request is logged there as "<request line>|<user agent>".
  std::string access_log;
};

// nginx on 127.0.0.1:`port`, ending TLS with the trusted test certificate.
std::unique_ptr<Peer> StartNginx(const TempDir& dir, uint16_t port, const NginxOptions& options);

}  // namespace ombrix::core::testing
