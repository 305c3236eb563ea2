// Sniffing: the domain a connection is for, read from its first bytes — the Host header of an
// HTTP request, the server name of a TLS ClientHello, or the server name inside a QUIC
// Initial packet (decrypted with the keys every observer can derive, RFC 9001 section 5).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::core {

enum class SniffStatus {
  kNeedMore,  // could still be this protocol; more bytes would tell
  kNotThis,   // not this protocol, or no name in it
  kFound,
};

struct SniffResult {
  SniffStatus status = SniffStatus::kNotThis;
  std::string domain;  // lower case, no trailing dot, never an address literal
};

SniffResult SniffHttp(std::string_view data);
// `data` is the stream from its first byte: TLS records carrying a ClientHello.
SniffResult SniffTls(std::string_view data);
// The server name in a whole ClientHello handshake message (type, length and body).
SniffResult SniffClientHello(std::string_view message);

// The QUIC client's first datagrams, one at a time: a ClientHello may be spread over several
// Initial packets, and its CRYPTO frames may come in any order.
class QuicSniffer {
 public:
  SniffResult Feed(std::span<const uint8_t> datagram);

 private:
  bool AddPacket(std::span<const uint8_t> packet, size_t& used);
  std::map<uint64_t, std::string> crypto_;  // CRYPTO frame data by offset
  size_t packets_ = 0;
};

// A domain as sniffed: lower case, trailing dot removed; empty when it is no host name (an
// address literal, a bad character, too long).
std::string SniffedName(std::string_view host);

}  // namespace ombrix::core
