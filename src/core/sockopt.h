// Socket options the configuration asks for on outgoing sockets: the device to send through
// and the routing mark, so that the engine's own connections stay out of the tunnel.
#pragma once

#include "base/error.h"
#include "core/config.h"

namespace ombrix::core {

// Applies `opt` to an open, not yet connected socket. Nothing to do is a success.
base::Error ApplySockOpt(int fd, const SockOpt& opt);

// Has a listening socket report a new connection only once the client has sent its first
// bytes (or has stayed silent for about a second): where the client speaks first, taking
// the connection and reading its first bytes then share one wake-up.
base::Error DeferAccept(int listener);

}  // namespace ombrix::core
