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

// Sends `bytes` as they are and reads until the server closes the connection or `timeout`
// passes; everything that came back.
struct RawResult {
  std::string received;
  bool closed = false;  // the server closed its end (or reset it) within the time
  int status() const;   // of the first answer; 0 when none came
};
RawResult Raw(const std::string& socket_path, const std::string& bytes,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace ombrix::testing
