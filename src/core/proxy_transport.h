// The stream layers under a proxy protocol: TCP to the server, then TLS when the outbound's
// stream settings ask for it, then the transport they name: WebSocket, the bare HTTP upgrade,
// HTTP/2, the gRPC tunnel over HTTP/2, or an HTTP-shaped head on TCP.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "core/config.h"
#include "core/http_header_stream.h"
#include "core/stream.h"
#include "core/reality_client.h"
#include "core/tls13_client.h"
#include "core/tls_stream.h"
#include "core/ws_stream.h"
#include "core/xhttp_stream.h"

namespace ombrix::core {

class ProxyTransport {
 public:
  // `protocol` names the protocol in failures ("trojan").
  ProxyTransport(const OutboundConfig& config, std::string_view protocol);

  // A stream to the outbound's first server, ready for the protocol's first bytes.
  Task<base::Result<StreamPtr>> Open() const;
  // Opens a stream and sends `request` on it, within the handshake time-out; failures read
  // "<protocol> <server>: <reason>".
  Task<base::Result<StreamPtr>> OpenWith(std::string request) const;
  // "<protocol> <server>" ("<protocol> ws <server>" over WebSocket, "<protocol> httpupgrade
  // <server>", "<protocol> h2 <server>" over HTTP/2, "<protocol> grpc <server>", "<protocol>
  // xhttp <server>"), as failures begin.
  const std::string& what() const { return what_; }

 private:
  // The layers' handshakes may carry the stream's first bytes; what they carry is taken off
  // the front of `first`.
  Task<base::Result<StreamPtr>> OpenCarrying(std::string& first) const;
  // New connections for xhttp: TCP, then TLS when asked for. They may outlive this object.
  XhttpDial XhttpDialer() const;
  // The transport's own layer over the connection (TLS included).
  Task<base::Result<StreamPtr>> Layer(StreamPtr stream, std::string& first) const;

  const OutboundConfig& config_;
  std::string what_;
  std::optional<WsClientSettings> ws_;
  std::optional<HttpHeaderSettings> http_header_;
  std::optional<XhttpClientSettings> xhttp_;
  // Set when the settings ask for TLS (our own client when they name a fingerprint) or
  // REALITY; a client that cannot be made fails each Open.
  std::shared_ptr<const TlsClient> tls_;
  std::shared_ptr<const Tls13Client> tls13_;
  std::shared_ptr<const RealityClient> reality_;
  base::Error tls_failure_;
};

}  // namespace ombrix::core
