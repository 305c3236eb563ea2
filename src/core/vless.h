// VLESS framing: the request with the user's id, the command and the destination,
// the server's response head, and the length-prefixed UDP packets of a UDP stream. Portable;
// the outbound in outbound_vless.cpp puts it on streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/net.h"

namespace ombrix::core {

enum class ProxyCommand : uint8_t { kTcp = 1, kUdp = 2 };

// The destination as VLESS and VMess write it: the port in network order, then a type byte
// (1 IPv4, 2 domain with its length, 3 IPv6) and the address.
base::Error AppendPortThenAddress(const Target& target, std::string& out);

// The bytes that open a VLESS stream; `uuid` is the user's 16 bytes. A `flow` goes in the
// addons (a protobuf message whose field 1 is the flow's name).
base::Result<std::string> VlessRequest(std::string_view uuid, ProxyCommand command,
                                       const Target& target, std::string_view flow = {});

// The size of the response head at the front of `in` (version 0, then the addons), nothing
// yet when it is cut short.
base::Result<std::optional<size_t>> ParseVlessResponse(std::span<const char> in);

// A UDP packet inside a VLESS stream: its length (2 bytes, network order), then its bytes.
base::Error AppendLengthPacket(std::span<const char> payload, std::string& out);

struct LengthPacket {
  std::string_view payload;  // points into the parsed bytes
  size_t size = 0;           // bytes the whole packet took
};
// The packet at the front of `in`, nothing yet when it is cut short.
std::optional<LengthPacket> ParseLengthPacket(std::span<const char> in);

}  // namespace ombrix::core
