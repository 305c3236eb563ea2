// HTTP/1.x message heads: reading one off a stream and taking it apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/net.h"

namespace ombrix::core {

inline constexpr size_t kMaxHead = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ignoring case).
  std::optional<std::string_view> Header(std::string_view name) const;
};

base::Result<RequestHead> ParseRequestHead(std::string_view head);
// The status code of a response head ("HTTP/1.1 204 No Content").
base::Result<int> ParseStatusLine(std::string_view head);
// The value of the first header called `name` (ignoring case) in a response head, trimmed.
std::optional<std::string_view> ResponseHeader(std::string_view head, std::string_view name);
// A header name (an RFC 9110 token) and a value that can go into a head as they stand: nothing
// in them can end the line.
bool IsHeaderName(std::string_view name);
bool IsHeaderValue(std::string_view value);

// "host:port" or "[v6]:port" into a target; `default_port` when the port is left out.
base::Result<Target> ParseAuthority(std::string_view authority,
                                    std::optional<uint16_t> default_port);

// Reads until the blank line that ends a head. `buffer` receives everything read (the head
// and whatever followed it); the result is the head itself, blank line included.
template <class Stream>
Task<base::Result<std::string>> ReadHead(Stream& s, std::string& buffer, size_t limit) {
  auto [ec, n] =
      co_await asio::async_read_until(s, asio::dynamic_buffer(buffer, limit), "\r\n\r\n", kNoThrow);
  if (ec == asio::error::not_found) co_return base::Error::New("head too large");
  if (ec == asio::error::eof) co_return base::Error::New("connection closed before a full head");
  if (ec) co_return base::Errorf("read: {}", ec.message());
  co_return buffer.substr(0, n);
}

}  // namespace ombrix::core
