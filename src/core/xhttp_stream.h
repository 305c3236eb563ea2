// The xhttp transport as a stream layer. Each mode opens connections of its own to the server
// through `dial` (TCP, and TLS when asked for): packet-up speaks HTTP/2 on one connection when
// TLS picks "h2", and otherwise HTTP/1.1 on two keep-alive connections, one for the download and
// one for the upload POSTs; stream-up and stream-one speak HTTP/2 (h2c without TLS). Failures give the reason alone ("server answered 404"); the
// protocol on top names the server.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "core/stream.h"
#include "core/xhttp_request.h"

namespace ombrix::core {

// A fresh connection to the server, ready for HTTP; `alpn`, when given, gets the protocol TLS
// picked (empty without TLS).
using XhttpDial = std::function<Task<base::Result<StreamPtr>>(std::string* alpn)>;

Task<base::Result<StreamPtr>> XhttpConnect(const XhttpDial& dial,
                                           const XhttpClientSettings& settings,
                                           std::chrono::steady_clock::duration handshake);

// packet-up alone: the download's GET goes out at once, its answer is read on the first read.
// `handshake` bounds the wait for the server's HTTP/2 settings.
Task<base::Result<StreamPtr>> XhttpPacketUpConnect(const XhttpDial& dial,
                                                   const XhttpClientSettings& settings,
                                                   std::chrono::steady_clock::duration handshake);

}  // namespace ombrix::core
