// Asio names shared by the engine's network code. Every connection runs as a coroutine on
// one loop of a single thread (or a strand of its own), so its sockets are never touched from
// two threads at once.
#pragma once

#include <boost/asio.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace ombrix::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
template <class T>
using Task = asio::awaitable<T>;

// Completion tokens that hand back error codes instead of throwing.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Where a connection wants to go: a domain or an address literal (IPv6 without brackets).
struct Target {
  std::string host;
  uint16_t port = 0;
};

// "host:port", with brackets around IPv6 literals.
std::string HostPort(const std::string& host, uint16_t port);

// True when `host` is an IPv4 or IPv6 address literal rather than a name.
bool IsAddressLiteral(const std::string& host);

}  // namespace ombrix::core
