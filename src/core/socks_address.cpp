#include "core/socks_address.h"

#include <fmt/format.h>

namespace ombrix::core {

base::Error AppendSocksAddress(const Target& target, std::string& out) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(target.host, ec);
  if (!ec && addr.is_v4()) {
    out += char(1);
    auto b = addr.to_v4().to_bytes();
    out.append(b.begin(), b.end());
  } else if (!ec) {
    out += char(4);
    auto b = addr.to_v6().to_bytes();
    out.append(b.begin(), b.end());
  } else {
    if (target.host.empty() || target.host.size() > 255) {
      return base::Errorf("domain \"{}\" cannot be sent in a SOCKS address", target.host);
    }
    out += char(3);
    out += char(target.host.size());
    out += target.host;
  }
  out += char(target.port >> 8);
  out += char(target.port & 0xff);
  return {};
}

base::Result<ParsedAddress> ParseSocksAddress(std::span<const char> in) {
  auto byte = [&](size_t i) { return uint8_t(in[i]); };
  if (in.empty()) return base::Error::New("address cut short");
  ParsedAddress p;
  size_t host_end = 0;
  switch (byte(0)) {
    case 1: {
      host_end = 1 + 4;
      if (in.size() < host_end + 2) return base::Error::New("address cut short");
      asio::ip::address_v4::bytes_type b;
      for (size_t i = 0; i < 4; ++i) b[i] = byte(1 + i);
      p.target.host = asio::ip::address_v4(b).to_string();
      break;
    }
    case 4: {
      host_end = 1 + 16;
      if (in.size() < host_end + 2) return base::Error::New("address cut short");
      asio::ip::address_v6::bytes_type b;
      for (size_t i = 0; i < 16; ++i) b[i] = byte(1 + i);
      p.target.host = asio::ip::address_v6(b).to_string();
      break;
    }
    case 3: {
      if (in.size() < 2) return base::Error::New("address cut short");
      host_end = 2 + size_t(byte(1));
      if (in.size() < host_end + 2) return base::Error::New("address cut short");
      p.target.host.assign(in.data() + 2, byte(1));
      break;
    }
    default:
      return base::Errorf("unknown address type {}", byte(0));
  }
  p.target.port = uint16_t(byte(host_end) << 8 | byte(host_end + 1));
  p.size = host_end + 2;
  return p;
}

}  // namespace ombrix::core
