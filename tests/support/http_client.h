// A small blocking HTTP/1.1 client over a Unix socket, for tests of the local API.
#pragma once

#include <chrono>
#include <string>

namespace ombrix::testing {

struct HttpResult {
  int status = 0;  // 0: the connection failed or closed without an answer
  std::string content_type;
  std::string body;
};

HttpResult Call(const std::string& socket_path, const std::string& method,
                const std::string& target, const std::string& body = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace ombrix::testing
