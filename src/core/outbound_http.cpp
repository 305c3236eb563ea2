// HTTP proxy client: a CONNECT tunnel, with basic authentication when configured.
#include <fmt/format.h>

#include "base/encoding.h"
#include "core/http_head.h"
#include "core/outbound.h"

namespace ombrix::core {

namespace {

class HttpProxy : public ProxyOutbound {
 public:
  using ProxyOutbound::ProxyOutbound;

 private:
  std::string_view protocol() const override { return "http proxy"; }

  Task<base::Result<std::string>> Handshake(tcp::socket& socket, const ProxyServer& server,
                                            const Target& target) override {
    std::string authority = HostPort(target.host, target.port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (server.account) {
      request += "Proxy-Authorization: Basic " +
                 base::Base64(server.account->user + ":" + server.account->pass) + "\r\n";
    }
    request += "\r\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
    if (wec) co_return base::Error::New("write: " + wec.message());
    std::string buffer;
    OMBRIX_CO_ASSIGN_OR_RETURN(auto head, co_await ReadHead(socket, buffer, kMaxHead));
    OMBRIX_CO_ASSIGN_OR_RETURN(auto status, ParseStatusLine(head));
    if (status != 200) co_return base::Errorf("connect {}: HTTP {}", authority, status);
    co_return buffer.substr(head.size());
  }
};

}  // namespace

std::unique_ptr<Outbound> MakeHttpOutbound(const OutboundConfig& c, TrafficCounters counters) {
  return std::make_unique<HttpProxy>(c, counters);
}

}  // namespace ombrix::core
