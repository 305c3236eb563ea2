// HTTP proxy client: a CONNECT tunnel, with basic authentication when configured.
#include <fmt/format.h>

#include "base/encoding.h"
#include "core/http_head.h"
#include "core/outbound.h"

namespace ombrix::core {

namespace {

class HttpProxy : public Outbound {
 public:
  using Outbound::Outbound;

  Task<base::Result<Upstream>> Dial(Target target) override {
    const ProxyServer& server = config().servers.front();
    auto socket =
        co_await ConnectTcp(server.address, server.port, config().sockopt, ResolveFamily::Any);
    if (!socket.ok()) co_return socket.error();
    std::string authority = HostPort(target.host, target.port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (server.account) {
      request += "Proxy-Authorization: Basic " +
                 base::Base64(server.account->user + ":" + server.account->pass) + "\r\n";
    }
    request += "\r\n";
    auto fail = [&](std::string text) {
      return base::Errorf("http proxy {}: {}", HostPort(server.address, server.port), text);
    };
    auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(request), kNoThrow);
    if (wec) co_return fail("write: " + wec.message());
    std::string buffer;
    auto head = co_await ReadHead(*socket, buffer, kMaxHead);
    if (!head.ok()) co_return fail(head.error().text());
    auto status = ParseStatusLine(*head);
    if (!status.ok()) co_return fail(status.error().text());
    if (*status != 200) {
      co_return fail(fmt::format("connect {}: HTTP {}", authority, *status));
    }
    co_return Upstream{std::move(*socket), buffer.substr(head->size())};
  }
};

}  // namespace

std::unique_ptr<Outbound> MakeHttpOutbound(const OutboundConfig& c, TrafficCounters counters) {
  return std::make_unique<HttpProxy>(c, counters);
}

}  // namespace ombrix::core
