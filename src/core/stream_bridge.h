// A local socket whose other end is relayed to a proxy protocol's stream (uncounted), so that
// code written for sockets (TLS, HTTP) speaks through the protocol's layers unchanged.
#pragma once

#include "base/result.h"
#include "core/net.h"
#include "core/outbound.h"
#include "core/stream.h"

namespace ombrix::core {

base::Result<asio::local::stream_protocol::socket> Bridge(const asio::any_io_executor& ex,
                                                          StreamPtr stream);

// Either kind of upstream (a plain socket, or a protocol's stream through Bridge) as one socket
// type, so that code speaking TLS or HTTP over it is compiled once rather than once per kind.
using AnySocket = asio::generic::stream_protocol::socket;
base::Result<AnySocket> SocketOf(const asio::any_io_executor& ex, Upstream& upstream);

}  // namespace ombrix::core
