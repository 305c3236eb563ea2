// A local socket whose other end is relayed to a proxy protocol's stream (uncounted), so that
// code written for sockets (TLS, HTTP) speaks through the protocol's layers unchanged.
#pragma once

#include "base/result.h"
#include "core/net.h"
#include "core/stream.h"

namespace ombrix::core {

base::Result<asio::local::stream_protocol::socket> Bridge(const asio::any_io_executor& ex,
                                                          StreamPtr stream);

}  // namespace ombrix::core
