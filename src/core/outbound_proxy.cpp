#include "core/outbound.h"

namespace ombrix::core {

Task<base::Result<Upstream>> ProxyOutbound::Dial(Target target) {
  const ProxyServer& server = config().servers.front();
  OMBRIX_CO_ASSIGN_OR_RETURN(
      auto socket,
      co_await ConnectTcp(server.address, server.port, config().sockopt, ResolveFamily::kAny));
  auto early = co_await Handshake(socket, server, target);
  if (!early.ok()) {
    co_return base::Errorf("{} {}: {}", protocol(), HostPort(server.address, server.port),
                           early.error().text());
  }
  co_return Upstream{std::move(socket), std::move(*early)};
}

}  // namespace ombrix::core
