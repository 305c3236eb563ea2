// TCP dressed as HTTP/1.1: a request head goes ahead of the stream's first bytes, and the
// response head the server puts ahead of its own first bytes is read and dropped.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/stream.h"

namespace ombrix::core {

struct HttpHeaderSettings {
  std::string method = "GET";
  std::string version = "1.1";
  std::vector<std::string> paths = {"/"};  // one is picked for each connection
  // Each header's values; one is picked for each connection.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  std::string default_host;  // the Host header when `headers` has none
};

// A method, version, path or header that could end the request line or a header line is
// refused.
base::Error CheckHttpHeaderSettings(const HttpHeaderSettings& settings);
// The request head for one connection.
std::string HttpHeaderRequest(const HttpHeaderSettings& settings);

// Writes the request head and `first` over `lower` (taking all of `first`); the stream it gives
// reads past the server's response head. A response that is not HTTP fails the first read
// with "http header: <reason>".
Task<base::Result<StreamPtr>> HttpHeaderConnect(StreamPtr lower, const HttpHeaderSettings& settings,
                                                std::string& first);

}  // namespace ombrix::core
