// One HTTP/1.1 exchange with the local API server, the platform part of the client.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace ombrix::ipc {

struct RawAnswer {
  int status = 0;
  std::string body;  // at most `limit` bytes; what arrived when the body broke off
};

// Sends `method target` with `body` (as JSON unless empty and `json_body` is false) on a new
// connection to `socket_path` and reads the answer. A failure before the answer's header has
// arrived is returned as the transport's error; the exchange is abandoned as soon as `ctx`
// ends.
base::Result<RawAnswer> RoundTrip(const base::Context& ctx, const std::string& socket_path,
                                  std::string_view method, const std::string& target,
                                  const std::string& body, bool json_body, size_t limit);

}  // namespace ombrix::ipc
