// Trojan framing: the request that opens a stream (the password's hex SHA-224, the command
// and the destination) and the UDP packets carried inside an associate stream. Portable; the
// outbound in outbound_trojan.cpp puts it on TLS streams.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/net.h"

namespace ombrix::core {

enum class TrojanCommand : uint8_t { kConnect = 1, kUdpAssociate = 3 };

// The bytes that open a trojan stream to `target`.
base::Result<std::string> TrojanRequest(std::string_view password, TrojanCommand command,
                                        const Target& target);

// Appends one UDP packet for `target`; a payload over 65535 bytes cannot be framed.
base::Error AppendTrojanPacket(const Target& target, std::span<const char> payload,
                               std::string& out);

struct TrojanPacket {
  Target source;
  std::string_view payload;  // points into the parsed bytes
  size_t size = 0;           // bytes the whole packet took
};

// The packet at the start of `in`: nothing yet when it is cut short, a failure when the bytes
// are not a trojan packet.
base::Result<std::optional<TrojanPacket>> ParseTrojanPacket(std::span<const char> in);

}  // namespace ombrix::core
