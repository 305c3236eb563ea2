// A WebSocket client as a stream layer: the upgrade handshake over the layer below (TCP or
// TLS), then the stream's bytes as binary frames. Pings are answered; a close from the server
// is the end of its bytes and is answered with ours.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/stream.h"

namespace ombrix::core {

struct WsClientSettings {
  std::string host;  // the Host header
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  // Up to this many of the stream's first bytes travel in the handshake's
  // Sec-WebSocket-Protocol header (base64url without padding).
  size_t early_data = 0;
};

// A header name or value the handshake could carry as it stands; a name or value that could
// end the line or the head is refused.
base::Error CheckWsSettings(const WsClientSettings& settings);

// The handshake over `lower`. The front of `first` (up to `early_data` bytes) goes in the
// handshake; when the server names it back in its answer it is taken off `first`. What is left
// of `first` is the caller's to write. Failures read "handshake: <reason>".
Task<base::Result<StreamPtr>> WsConnect(StreamPtr lower, const WsClientSettings& settings,
                                        std::string& first);

}  // namespace ombrix::core
