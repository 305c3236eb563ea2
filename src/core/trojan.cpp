#include "core/trojan.h"

#include <openssl/sha.h>

#include "base/encoding.h"
#include "core/socks_address.h"

namespace ombrix::core {

base::Result<std::string> TrojanRequest(std::string_view password, TrojanCommand command,
                                        const Target& target) {
  unsigned char digest[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  std::string out = base::Hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  out += "\r\n";
  out.push_back(char(command));
  OMBRIX_RETURN_IF_ERROR(AppendSocksAddress(target, out));
  out += "\r\n";
  return out;
}

base::Error AppendTrojanPacket(const Target& target, std::span<const char> payload,
                               std::string& out) {
  if (payload.size() > 0xffff) return base::Errorf("datagram of {} bytes is too large", payload.size());
  OMBRIX_RETURN_IF_ERROR(AppendSocksAddress(target, out));
  out.push_back(char(payload.size() >> 8));
  out.push_back(char(payload.size() & 0xff));
  out += "\r\n";
  out.append(payload.data(), payload.size());
  return {};
}

base::Result<std::optional<TrojanPacket>> ParseTrojanPacket(std::span<const char> in) {
  if (in.empty()) return std::optional<TrojanPacket>();
  // The address's own length is known from its first bytes; until they arrive, wait.
  auto address = ParseSocksAddress(in);
  if (!address.ok()) {
    uint8_t type = uint8_t(in[0]);
    // A known type that does not parse is cut short: wait for the rest.
    if (type == 1 || type == 3 || type == 4) return std::optional<TrojanPacket>();
    return address.error();
  }
  size_t at = address->size;
  if (in.size() < at + 4) return std::optional<TrojanPacket>();
  size_t length = size_t(uint8_t(in[at])) << 8 | uint8_t(in[at + 1]);
  if (in[at + 2] != '\r' || in[at + 3] != '\n') return base::Error::New("packet without its CRLF");
  at += 4;
  if (in.size() < at + length) return std::optional<TrojanPacket>();
  TrojanPacket p;
  p.source = address->target;
  p.payload = std::string_view(in.data() + at, length);
  p.size = at + length;
  return std::optional<TrojanPacket>(p);
}

}  // namespace ombrix::core
