// The gRPC tunnel ("gun") as a stream layer: one HTTP/2 POST per connection to the tunnel
// service, the stream's bytes in gRPC messages both ways, and the call's status from the
// trailers at the end.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "core/h2_session.h"
#include "core/proxy_config.h"
#include "core/stream.h"

namespace ombrix::core {

// The request path for a "serviceName": "/<name>/Tun" ("/<name>/TunMulti" in multi mode), the
// name escaped as a path segment. A name that begins with "/" is the whole path
// "/<service>/<stream>"; "/<service>/<stream>|<multi stream>" names both streams.
base::Result<std::string> GunPath(const std::string& service_name, bool multi);

// The call an outbound's "grpcSettings" describe; the path is already in `settings.path`.
H2Request GunRequestFor(const TransportSettings& settings, const std::string& address);

// Starts the call over `lower`. The stream ends well only when the server ends the call with
// grpc-status 0; another status fails the last read with it ("grpc: the server ended the call
// with status 12 (UNIMPLEMENTED): ..."). Failures give the reason alone; the protocol on top
// names the server.
Task<base::Result<StreamPtr>> ConnectGun(StreamPtr lower, const H2Request& request,
                                         std::chrono::steady_clock::duration handshake);

}  // namespace ombrix::core
