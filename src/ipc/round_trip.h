// One HTTP/1.1 exchange with the local API server, the platform part of the client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace ombrix::ipc {

struct RawAnswer {
  int status = 0;
  std::string body;  // at most `limit` bytes; what arrived when the body broke off
};

// Connections whose last answer was read to its end and that the server keeps open, ready
// for the next request. Shared by the copies of a client; safe from any thread.
struct IdleConnections;
std::shared_ptr<IdleConnections> NewIdleConnections();

// Sends `method target` with `body` (as JSON when `json_body`) to the server at
// `socket_path`, on an idle connection when one is left or on a new one, and reads the
// answer. A failure before the answer's header has arrived is returned as the transport's
// error; the exchange is abandoned (and its connection closed) as soon as `ctx` ends.
base::Result<RawAnswer> RoundTrip(const base::Context& ctx, IdleConnections& idle,
                                  const std::string& socket_path, std::string_view method,
                                  const std::string& target, const std::string& body,
                                  bool json_body, size_t limit);

}  // namespace ombrix::ipc
