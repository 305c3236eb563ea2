// Settings of the encrypted proxy protocols and of the stream layers under them, as loaded
// from an outbound's "settings" and "streamSettings".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/aead.h"

namespace ombrix::core {

enum class VmessSecurity { kAes128Gcm, kChacha20Poly1305, kNone, kZero };

// One server of a shadowsocks, trojan, vless or vmess outbound.
struct ProxyPeer {
  std::string address;
  uint16_t port = 0;
  // shadowsocks: the password and its cipher; trojan: the password.
  std::string password;
  AeadKind cipher = AeadKind::kAes256Gcm;
  // vless, vmess: the user's UUID as 16 bytes.
  std::string uuid;
  VmessSecurity security = VmessSecurity::kAes128Gcm;
};

struct TlsSettings {
  std::string server_name;  // empty: the server's address when it is a name
  std::vector<std::string> alpn;
  bool allow_insecure = false;
  std::vector<std::string> pinned_chain_sha256;  // raw 32-byte digests
  std::string fingerprint;                       // accepted; the ClientHello stays OpenSSL's
};

enum class TransportKind { kTcp, kWs, kH2, kHttpUpgrade, kGrpc };

struct TransportSettings {
  TransportKind kind = TransportKind::kTcp;
  // tcp with header "http": the request head sent before the first bytes.
  bool http_header = false;
  std::string header_method = "GET";
  std::string header_version = "1.1";
  std::vector<std::string> header_paths = {"/"};
  std::vector<std::pair<std::string, std::vector<std::string>>> header_request_headers;
  // ws, httpupgrade, h2 and grpc (its "serviceName" as the path).
  std::string path = "/";
  std::string host;                                          // ws, httpupgrade: the Host header
  std::vector<std::pair<std::string, std::string>> headers;  // ws, httpupgrade: extra headers
  size_t early_data = 0;                                     // ws, httpupgrade: "?ed=N"
  std::vector<std::string> hosts;                           // h2: one is picked per stream
  std::string method = "PUT";                               // h2
  std::vector<std::pair<std::string, std::vector<std::string>>> h2_headers;  // h2
  std::string authority;   // grpc: :authority when set
  std::string user_agent;  // grpc
  bool tls = false;
  TlsSettings tls_settings;
};

struct ProxyTimeouts {
  std::chrono::milliseconds handshake{4000};
  std::chrono::seconds conn_idle{300};
};

}  // namespace ombrix::core
