#include "core/proxy_transport.h"

#include <fmt/format.h>

#include "core/h2_stream.h"
#include "core/outbound.h"
#include "core/with_timeout.h"

namespace ombrix::core {

ProxyTransport::ProxyTransport(const OutboundConfig& config, std::string_view protocol)
    : config_(config),
      what_(fmt::format("{} {}", protocol,
                        HostPort(config.peers.front().address, config.peers.front().port))) {
  const TransportSettings& t = config.transport;
  if (t.kind == TransportKind::H2) {
    h2_what_ = fmt::format("h2 {}", HostPort(config.peers.front().address, config.peers.front().port));
  }
  if (!t.tls) return;
  TlsSettings tls_settings = t.tls_settings;
  if (t.kind == TransportKind::H2 && tls_settings.alpn.empty()) tls_settings.alpn = {"h2"};
  auto tls = TlsClient::New(tls_settings, config.peers.front().address);
  if (tls.ok()) {
    tls_ = std::move(*tls);
  } else {
    tls_failure_ = tls.error();
  }
}

Task<base::Result<StreamPtr>> ProxyTransport::Open() const {
  if (!tls_failure_.ok()) co_return tls_failure_;
  const ProxyPeer& peer = config_.peers.front();
  OMBRIX_CO_ASSIGN_OR_RETURN(
      auto socket, co_await ConnectTcp(peer.address, peer.port, config_.sockopt,
                                       ResolveFamily::Any));
  StreamPtr stream = std::make_unique<SocketStream>(std::move(socket));
  if (tls_) {
    OMBRIX_CO_ASSIGN_OR_RETURN(stream, co_await tls_->Connect(std::move(stream)));
  }
  if (config_.transport.kind == TransportKind::H2) {
    OMBRIX_CO_ASSIGN_OR_RETURN(
        stream, co_await ConnectH2(std::move(stream), H2RequestFor(config_.transport, peer.address),
                                   h2_what_, config_.timeouts.handshake));
  }
  co_return stream;
}

Task<base::Result<StreamPtr>> ProxyTransport::OpenWith(std::string request) const {
  auto handshake = [this](std::string request) -> Task<base::Result<StreamPtr>> {
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr stream, co_await Open());
    OMBRIX_CO_RETURN_IF_ERROR(co_await stream->Write(request));
    co_return stream;
  };
  auto r = co_await WithTimeout(handshake(std::move(request)), config_.timeouts.handshake);
  if (!r.ok()) co_return base::Errorf("{}: {}", what_, r.error().text());
  co_return std::move(*r);
}

}  // namespace ombrix::core
