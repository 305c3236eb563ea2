// The HTTP/1.1 upgrade that WebSocket opens with, and the "httpupgrade" transport that stops
// there: after the server's 101 the connection carries the stream's bytes as they are.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/stream.h"
#include "core/ws_stream.h"

namespace ombrix::core {

// "GET <path> HTTP/1.1" with Host, "Upgrade: websocket", "Connection: Upgrade", then `fields`
// (whole header lines, each ending in CRLF), the early bytes in Sec-WebSocket-Protocol when
// `early` is not empty, the settings' own headers, and the blank line.
std::string UpgradeRequestHead(const WsClientSettings& settings, std::string_view fields,
                               std::string_view early);

// A 101 answer that switches to websocket.
base::Error CheckUpgradeAnswer(std::string_view head);

// Writes `request` and reads the answer's head, which must pass CheckUpgradeAnswer. `buffer`
// receives everything read; the result is the head's length.
Task<base::Result<size_t>> ExchangeUpgrade(Stream& lower, const std::string& request,
                                           std::string& buffer);

// The early bytes as the handshake offers them: the front of `first`, up to `limit` bytes, in
// base64url without padding; empty when there are none.
std::string OfferedEarlyData(const std::string& first, size_t limit);

// Takes the early bytes off the front of `first` when the answer `head` names `offered` back
// in Sec-WebSocket-Protocol; a server that does not knows no early data and must get them
// again as stream bytes.
void DropEarlyDataTaken(std::string_view head, const std::string& offered, size_t limit,
                        std::string& first);

// The upgrade over `lower`, then the raw connection. The front of `first` (up to
// `early_data` bytes) goes in the request; when the server names it back it is taken off
// `first`. Failures read "handshake: <reason>".
Task<base::Result<StreamPtr>> HttpUpgradeConnect(StreamPtr lower, const WsClientSettings& settings,
                                                 std::string& first);

}  // namespace ombrix::core
