// The HTTPS client every outside service is reached with, over libcurl: certificates are
// always verified, only http and https are spoken, and a transfer ends with its Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombrix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};      // sent when not empty, or always for POST and PUT
  size_t limit = 1 << 20;  // at most this many body bytes are read; the rest is cut off
  bool follow_redirects = false;
  // When set, the body is handed here piece by piece (with the answer's status) instead of
  // being kept in Response::body; the limit still applies. A failure it returns ends the
  // transfer and is what Do returns, as it is.
  std::function<base::Error(long status, std::string_view piece)> sink{};
};

struct Response {
  long status = 0;
  Headers headers;         // of the last answer, names as sent
  std::string body;        // at most the request's limit
  bool truncated = false;  // the body was longer than the limit
  std::string location;    // an unfollowed redirect's target, resolved against the request URL

  // The first header of this name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Carried by every failure below the HTTP level (connection, TLS, time-out, reading), so
// callers can tell an unreachable service from one that answered.
struct TransportFailure {};

class Client {
 public:
  std::string user_agent;  // empty: the product's name and version
  std::string ca_file;     // PEM file of trusted certificates; empty: the system's store
  std::chrono::milliseconds timeout{0};  // overall limit per request; zero: only the context's

  // One request. Failures below HTTP carry TransportFailure and read "url: curl's message";
  // when the context ended first they wrap its ErrCanceled or ErrDeadlineExceeded.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;
};

}  // namespace ombrix::http
