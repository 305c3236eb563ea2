// The address form SOCKS5 (RFC 1928) writes, which shadowsocks and trojan carry too: a type
// byte, the IPv4, domain (with its length) or IPv6 address, then the port in network order.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "core/net.h"

namespace ombrix::core {

// Appends `target` to `out`; a domain longer than 255 bytes cannot be written.
base::Error AppendSocksAddress(const Target& target, std::string& out);

struct ParsedAddress {
  Target target;
  size_t size = 0;  // bytes the address took
};

// The address at the start of `in`; a failure when it is cut short or of an unknown type.
base::Result<ParsedAddress> ParseSocksAddress(std::span<const char> in);

}  // namespace ombrix::core
