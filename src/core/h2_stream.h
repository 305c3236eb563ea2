// HTTP/2 as a stream layer: one request per connection whose body carries the upstream bytes
// and whose response body carries the downstream ones. Reading and writing the layer below go
// on in the background, so the server's window updates and pings are heard while the user
// neither reads nor writes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "core/h2_session.h"
#include "core/proxy_config.h"
#include "core/stream.h"

namespace ombrix::core {

// The request an outbound's "httpSettings" describe: one of its hosts at random (the TLS
// name, or else the server's address, when it lists none), its path, method and headers.
H2Request H2RequestFor(const TransportSettings& settings, const std::string& address);

// Judges a response that ended well and was read to its end: a failure takes the place of the
// stream's end.
using H2EndCheck = std::function<base::Error(const H2Session&)>;

// Starts the session over `lower`. A server that sends no HTTP/2 settings within `handshake`
// fails the stream. Failures give the reason alone ("server answered 404"); the protocol on top
// names the server.
Task<base::Result<StreamPtr>> ConnectH2(StreamPtr lower, const H2Request& request,
                                        std::chrono::steady_clock::duration handshake,
                                        H2EndCheck end_check = nullptr);

}  // namespace ombrix::core
