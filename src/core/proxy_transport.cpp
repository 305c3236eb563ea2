#include "core/proxy_transport.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "core/gun_stream.h"
#include "core/h2_stream.h"
#include "core/http_upgrade.h"
#include "core/outbound.h"
#include "core/with_timeout.h"

namespace ombrix::core {

namespace {

// The Host header defaults to the name TLS asks for, else the server's address, with the
// port when it is not the scheme's own.
WsClientSettings WsSettingsFor(const TransportSettings& t, const ProxyPeer& peer) {
  WsClientSettings ws{t.host, t.path, t.headers, t.early_data};
  if (ws.host.empty()) {
    std::string name =
        t.tls && !t.tls_settings.server_name.empty() ? t.tls_settings.server_name : peer.address;
    uint16_t standard = t.tls ? 443 : 80;
    ws.host = peer.port == standard ? name : HostPort(name, peer.port);
  }
  return ws;
}

}  // namespace

ProxyTransport::ProxyTransport(const OutboundConfig& config, std::string_view protocol)
    : config_(config),
      what_(fmt::format("{} {}", protocol,
                        HostPort(config.peers.front().address, config.peers.front().port))) {
  const TransportSettings& t = config.transport;
  const ProxyPeer& peer = config.peers.front();
  TlsSettings tls_settings = t.tls_settings;
  if (t.kind == TransportKind::kWs || t.kind == TransportKind::kHttpUpgrade) {
    what_ = fmt::format("{} {} {}", protocol,
                        t.kind == TransportKind::kHttpUpgrade ? "httpupgrade" : "ws",
                        HostPort(peer.address, peer.port));
    ws_ = WsSettingsFor(t, peer);
    // The upgrade is an HTTP/1.1 request: a server must not pick h2.
    tls_settings.alpn = {"http/1.1"};
  }
  if (t.kind == TransportKind::kH2 || t.kind == TransportKind::kGrpc) {
    what_ = fmt::format("{} {} {}", protocol, t.kind == TransportKind::kGrpc ? "grpc" : "h2",
                        HostPort(peer.address, peer.port));
    if (tls_settings.alpn.empty()) tls_settings.alpn = {"h2"};
  }
  if (t.kind == TransportKind::kTcp && t.http_header) {
    http_header_ = HttpHeaderSettings{
        t.header_method, t.header_version, t.header_paths, t.header_request_headers,
        peer.port == 80 ? peer.address : HostPort(peer.address, peer.port)};
  }
  if (!t.tls) return;
  auto tls = TlsClient::New(tls_settings, peer.address);
  if (tls.ok()) {
    tls_ = std::move(*tls);
  } else {
    tls_failure_ = tls.error();
  }
}

Task<base::Result<StreamPtr>> ProxyTransport::Open() const {
  std::string none;
  co_return co_await OpenCarrying(none);
}

Task<base::Result<StreamPtr>> ProxyTransport::OpenCarrying(std::string& first) const {
  if (!tls_failure_.ok()) co_return tls_failure_;
  const ProxyPeer& peer = config_.peers.front();
  OMBRIX_CO_ASSIGN_OR_RETURN(
      auto socket, co_await ConnectTcp(peer.address, peer.port, config_.sockopt,
                                       ResolveFamily::kAny));
  StreamPtr stream = std::make_unique<SocketStream>(std::move(socket));
  TransportKind kind = config_.transport.kind;
  bool h2 = kind == TransportKind::kH2 || kind == TransportKind::kGrpc;
  if (tls_) {
    std::string alpn;
    OMBRIX_CO_ASSIGN_OR_RETURN(stream, co_await tls_->Connect(std::move(stream), &alpn));
    // Without it the server expects HTTP/1.1 and takes the connection preface for garbage.
    if (h2 && alpn != "h2") {
      co_return base::Errorf("tls handshake: the server did not pick ALPN \"h2\" ({})",
                             alpn.empty() ? std::string("it picked none")
                                          : "it picked " + base::QuoteAbbreviated(alpn));
    }
  }
  co_return co_await Layer(std::move(stream), first);
}

Task<base::Result<StreamPtr>> ProxyTransport::Layer(StreamPtr stream, std::string& first) const {
  const TransportSettings& t = config_.transport;
  const std::string& address = config_.peers.front().address;
  switch (t.kind) {
    case TransportKind::kTcp:
      if (!http_header_) co_return stream;
      co_return co_await HttpHeaderConnect(std::move(stream), *http_header_, first);
    case TransportKind::kWs:
      co_return co_await WsConnect(std::move(stream), *ws_, first);
    case TransportKind::kHttpUpgrade:
      co_return co_await HttpUpgradeConnect(std::move(stream), *ws_, first);
    case TransportKind::kH2:
      co_return co_await ConnectH2(std::move(stream), H2RequestFor(t, address),
                                   config_.timeouts.handshake);
    case TransportKind::kGrpc:
      co_return co_await ConnectGun(std::move(stream), GunRequestFor(t, address),
                                    config_.timeouts.handshake);
  }
  co_return stream;
}

Task<base::Result<StreamPtr>> ProxyTransport::OpenWith(std::string request) const {
  auto handshake = [this](std::string request) -> Task<base::Result<StreamPtr>> {
    OMBRIX_CO_ASSIGN_OR_RETURN(StreamPtr stream, co_await OpenCarrying(request));
    if (!request.empty()) OMBRIX_CO_RETURN_IF_ERROR(co_await stream->Write(request));
    co_return stream;
  };
  auto r = co_await WithTimeout(handshake(std::move(request)), config_.timeouts.handshake);
  if (!r.ok()) co_return base::Errorf("{}: {}", what_, r.error().text());
  co_return std::move(*r);
}

}  // namespace ombrix::core
