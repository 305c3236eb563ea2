// Which program opened a local TCP connection: the path of the executable that holds the
// socket whose own end is `client` and whose far end is `server`. Reads system tables, so
// it blocks for a moment: call it off the event loop.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ombrix::core {

struct TcpEnd {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  uint16_t port = 0;
};

// Empty when the socket or its owner cannot be found.
std::string ProgramOfConnection(const TcpEnd& client, const TcpEnd& server);

}  // namespace ombrix::core
