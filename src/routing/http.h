// The HTTP client of the catalogue's downloads, over libcurl: certificates verified, only
// http and https, cancelled through the caller's context.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace ombrix::routing {

struct HttpAnswer {
  long status = 0;
  std::string location;  // for HEAD: a redirect's target, resolved against the request URL
  std::string body;      // for GET
};

class HttpClient {
 public:
  std::string user_agent;  // empty: the product's name and version
  std::string ca_file;     // PEM file of trusted certificates; empty: the system's store

  // HEAD without following redirects.
  base::Result<HttpAnswer> Head(const base::Context& ctx, const std::string& url) const;
  // GET following redirects; the body of a 200 answer, up to `limit` bytes. A longer body
  // stops the transfer and fails with "%s: too large"; a status other than 200 stops it too
  // and is returned with an empty body.
  base::Result<HttpAnswer> Get(const base::Context& ctx, const std::string& url,
                               size_t limit) const;
};

}  // namespace ombrix::routing
