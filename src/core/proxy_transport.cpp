#include "core/proxy_transport.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "core/gun_stream.h"
#include "core/h2_stream.h"
#include "core/http_upgrade.h"
#include "core/outbound.h"
#include "core/with_timeout.h"
#include "core/xhttp_stream.h"

namespace ombrix::core {

namespace {

// The Host header defaults to the name TLS asks for, else the server's address, with the
// port when it is not the scheme's own.
std::string HostFor(const TransportSettings& t, const ProxyPeer& peer) {
  if (!t.host.empty()) return t.host;
  std::string name = peer.address;
  if (t.tls && !t.tls_settings.server_name.empty()) name = t.tls_settings.server_name;
  if (t.reality && !t.reality_settings.server_name.empty()) name = t.reality_settings.server_name;
  uint16_t standard = t.tls || t.reality ? 443 : 80;
  return peer.port == standard ? name : HostPort(name, peer.port);
}

// Without HTTP/2 the server takes the connection preface for garbage.
base::Error CheckPickedH2(const std::string& alpn) {
  if (alpn == "h2") return {};
  return base::Errorf("tls handshake: the server did not pick ALPN \"h2\" ({})",
                      alpn.empty() ? std::string("it picked none")
                                   : "it picked " + base::QuoteAbbreviated(alpn));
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
    ws_ = WsClientSettings{HostFor(t, peer), t.path, t.headers, t.early_data};
    // The upgrade is an HTTP/1.1 request: a server must not pick h2.
    tls_settings.alpn = {"http/1.1"};
  }
  if (t.kind == TransportKind::kH2 || t.kind == TransportKind::kGrpc) {
    what_ = fmt::format("{} {} {}", protocol, t.kind == TransportKind::kGrpc ? "grpc" : "h2",
                        HostPort(peer.address, peer.port));
    if (tls_settings.alpn.empty()) tls_settings.alpn = {"h2"};
  }
  if (t.kind == TransportKind::kXhttp) {
    what_ = fmt::format("{} xhttp {}", protocol, HostPort(peer.address, peer.port));
    xhttp_ = XhttpClientSettings{HostFor(t, peer), t.path, t.xhttp.query, t.headers, t.xhttp,
                                 t.tls || t.reality};
    // packet-up speaks either, HTTP/2 by preference; the streaming modes need HTTP/2.
    if (t.xhttp.mode != XhttpMode::kPacketUp) {
      tls_settings.alpn = {"h2"};
    } else if (tls_settings.alpn.empty()) {
      tls_settings.alpn = {"h2", "http/1.1"};
    }
  }
  if (t.kind == TransportKind::kTcp && t.http_header) {
    http_header_ = HttpHeaderSettings{
        t.header_method, t.header_version, t.header_paths, t.header_request_headers,
        peer.port == 80 ? peer.address : HostPort(peer.address, peer.port)};
  }
  if (t.reality) {
    auto reality = RealityClient::New(t.reality_settings, peer.address, peer.port);
    if (reality.ok()) {
      reality_ = std::move(*reality);
    } else {
      tls_failure_ = reality.error();
    }
    return;
  }
  if (!t.tls) return;
  if (!tls_settings.fingerprint.empty()) {
    auto tls13 = Tls13Client::New(tls_settings, peer.address);
    if (tls13.ok()) {
      tls13_ = std::move(*tls13);
    } else {
      tls_failure_ = tls13.error();
    }
    return;
  }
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

namespace {

// The secure layer the settings chose: TLS through OpenSSL, our own TLS 1.3 client or
// REALITY; none set for a plain connection.
struct SecureClients {
  std::shared_ptr<const TlsClient> tls;
  std::shared_ptr<const Tls13Client> tls13;
  std::shared_ptr<const RealityClient> reality;
  bool any() const { return tls || tls13 || reality; }
};

// The secure layer over `stream`; `h2` when the server must pick HTTP/2. `picked`, when
// given, gets the protocol the server picked.
Task<base::Result<StreamPtr>> WrapTls(StreamPtr stream, const SecureClients& clients, bool h2,
                                      std::string* picked = nullptr) {
  std::string alpn;
  const TlsClient* tls = clients.tls.get();
  const Tls13Client* tls13 = clients.tls13.get();
  if (clients.reality) {
    OMBRIX_CO_ASSIGN_OR_RETURN(stream, co_await clients.reality->Connect(std::move(stream), &alpn));
  } else if (tls13 != nullptr) {
    OMBRIX_CO_ASSIGN_OR_RETURN(stream, co_await tls13->Connect(std::move(stream), &alpn));
  } else {
    OMBRIX_CO_ASSIGN_OR_RETURN(stream, co_await tls->Connect(std::move(stream), &alpn));
  }
  if (h2) OMBRIX_CO_RETURN_IF_ERROR(CheckPickedH2(alpn));
  if (picked != nullptr) *picked = alpn;
  co_return stream;
}

// A connection for xhttp: TCP, then the secure layer when one is given; `h2` when the mode
// needs HTTP/2.
Task<base::Result<StreamPtr>> DialForXhttp(std::string address, uint16_t port, SockOpt sockopt,
                                           SecureClients clients, bool h2, std::string* alpn) {
  OMBRIX_CO_ASSIGN_OR_RETURN(auto socket,
                             co_await ConnectTcp(address, port, sockopt, ResolveFamily::kAny));
  StreamPtr stream = std::make_unique<SocketStream>(std::move(socket));
  if (alpn != nullptr) alpn->clear();
  if (!clients.any()) co_return stream;
  co_return co_await WrapTls(std::move(stream), clients, h2, alpn);
}

}  // namespace

XhttpDial ProxyTransport::XhttpDialer() const {
  const ProxyPeer& peer = config_.peers.front();
  bool h2 = xhttp_->xhttp.mode != XhttpMode::kPacketUp;
  return [address = peer.address, port = peer.port, sockopt = config_.sockopt,
          clients = SecureClients{tls_, tls13_, reality_}, h2](std::string* alpn) {
    return DialForXhttp(address, port, sockopt, clients, h2, alpn);
  };
}

Task<base::Result<StreamPtr>> ProxyTransport::OpenCarrying(std::string& first) const {
  if (!tls_failure_.ok()) co_return tls_failure_;
  if (xhttp_) {
    XhttpDial dial = XhttpDialer();
    co_return co_await XhttpConnect(dial, *xhttp_, config_.timeouts.handshake);
  }
  const ProxyPeer& peer = config_.peers.front();
  OMBRIX_CO_ASSIGN_OR_RETURN(
      auto socket, co_await ConnectTcp(peer.address, peer.port, config_.sockopt,
                                       ResolveFamily::kAny));
  StreamPtr stream = std::make_unique<SocketStream>(std::move(socket));
  TransportKind kind = config_.transport.kind;
  bool h2 = kind == TransportKind::kH2 || kind == TransportKind::kGrpc;
  SecureClients clients{tls_, tls13_, reality_};
  if (clients.any()) {
    OMBRIX_CO_ASSIGN_OR_RETURN(stream, co_await WrapTls(std::move(stream), clients, h2));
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
    case TransportKind::kXhttp:
      break;  // dialled on its own, see XhttpDialer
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
