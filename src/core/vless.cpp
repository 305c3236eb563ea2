#include "core/vless.h"

namespace ombrix::core {

base::Error AppendPortThenAddress(const Target& target, std::string& out) {
  out.push_back(char(target.port >> 8));
  out.push_back(char(target.port & 0xff));
  boost::system::error_code ec;
  auto address = asio::ip::make_address(target.host, ec);
  if (!ec && address.is_v4()) {
    out.push_back(1);
    auto b = address.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && address.is_v6()) {
    out.push_back(3);
    auto b = address.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (target.host.empty() || target.host.size() > 255) {
      return base::Errorf("domain of {} bytes cannot be sent", target.host.size());
    }
    out.push_back(2);
    out.push_back(char(target.host.size()));
    out.append(target.host);
  }
  return {};
}

base::Result<std::string> VlessRequest(std::string_view uuid, ProxyCommand command,
                                       const Target& target, std::string_view flow) {
  if (uuid.size() != 16) return base::Error::New("the user id must be 16 bytes");
  if (flow.size() > 127) return base::Error::New("the flow's name is too long");
  std::string out;
  out.push_back(0);  // version
  out.append(uuid);
  if (flow.empty()) {
    out.push_back(0);
  } else {
    out.push_back(char(2 + flow.size()));
    out.push_back(0x0a);  // field 1, length-delimited
    out.push_back(char(flow.size()));
    out.append(flow);
  }
  out.push_back(char(command));
  OMBRIX_RETURN_IF_ERROR(AppendPortThenAddress(target, out));
  return out;
}

base::Result<std::optional<size_t>> ParseVlessResponse(std::span<const char> in) {
  if (in.size() < 2) return std::optional<size_t>();
  if (in[0] != 0) return base::Errorf("unknown version {}", int(uint8_t(in[0])));
  size_t size = 2 + size_t(uint8_t(in[1]));
  if (in.size() < size) return std::optional<size_t>();
  return std::optional<size_t>(size);
}

base::Error AppendLengthPacket(std::span<const char> payload, std::string& out) {
  if (payload.size() > 0xffff) return base::Errorf("datagram of {} bytes is too large", payload.size());
  out.push_back(char(payload.size() >> 8));
  out.push_back(char(payload.size() & 0xff));
  out.append(payload.data(), payload.size());
  return {};
}

std::optional<LengthPacket> ParseLengthPacket(std::span<const char> in) {
  if (in.size() < 2) return std::nullopt;
  size_t length = size_t(uint8_t(in[0])) << 8 | uint8_t(in[1]);
  if (in.size() < 2 + length) return std::nullopt;
  return LengthPacket{std::string_view(in.data() + 2, length), 2 + length};
}

}  // namespace ombrix::core
