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
// The VLESS flow; the udp443 form also lets UDP to port 443 (QUIC) through.
enum class VlessFlow : uint8_t { kNone, kVision, kVisionUdp443 };

struct ProxyPeer {
  std::string address;
  uint16_t port = 0;
  // shadowsocks: the password and its cipher; trojan: the password.
  std::string password;
  AeadKind cipher = AeadKind::kAes256Gcm;
  // shadowsocks 2022 ("2022-blake3-..."): the keys the password encodes, the user's last.
  bool ss2022 = false;
  std::vector<std::string> ss2022_keys;
  // vless, vmess: the user's UUID as 16 bytes.
  std::string uuid;
  VmessSecurity security = VmessSecurity::kAes128Gcm;
  VlessFlow flow = VlessFlow::kNone;  // vless
};

struct TlsSettings {
  std::string server_name;  // empty: the server's address when it is a name
  std::vector<std::string> alpn;
  bool allow_insecure = false;
  std::vector<std::string> pinned_chain_sha256;  // raw 32-byte digests
  // A browser's name: our own TLS 1.3 client sends a ClientHello shaped like that browser's.
  // Empty: OpenSSL's client, TLS 1.2 or 1.3.
  std::string fingerprint;
};

// REALITY: TLS 1.3 whose ClientHello proves knowledge of the server's X25519 key.
struct RealitySettings {
  std::string server_name;  // empty: the server's address when it is a name
  std::string public_key;   // the server's X25519 public key, 32 raw bytes
  std::string short_id;     // 0 to 8 raw bytes
  std::string spider_x = "/";
  std::string fingerprint = "chrome";
};

enum class TransportKind { kTcp, kWs, kH2, kHttpUpgrade, kGrpc, kXhttp };

// xhttp: packet-up sends the upload as numbered POSTs beside one long GET; stream-up as one
// streaming POST beside the GET; stream-one carries both ways on a single POST.
enum class XhttpMode { kPacketUp, kStreamUp, kStreamOne };

// An inclusive range of which a random value is taken each time.
struct SizeRange {
  size_t from = 0;
  size_t to = 0;
};

struct XhttpSettings {
  XhttpMode mode = XhttpMode::kPacketUp;
  bool mode_auto = true;  // no mode was named: the security decides
  std::string query;                  // the path's query, sent with every request
  SizeRange padding{100, 1000};       // length of the x_padding in each request
  SizeRange max_post{1000000, 1000000};  // bytes in one upload POST
  SizeRange min_post_interval{30, 30};   // ms between the starts of two POSTs
  bool no_grpc_header = false;           // streaming POSTs go without Content-Type
};

struct TransportSettings {
  TransportKind kind = TransportKind::kTcp;
  // tcp with header "http": the request head sent before the first bytes.
  bool http_header = false;
  std::string header_method = "GET";
  std::string header_version = "1.1";
  std::vector<std::string> header_paths = {"/"};
  std::vector<std::pair<std::string, std::vector<std::string>>> header_request_headers;
  // ws, httpupgrade, h2, grpc (its "serviceName" as the path) and xhttp (whose path ends
  // with "/").
  std::string path = "/";
  std::string host;  // ws, httpupgrade, xhttp: the Host header
  std::vector<std::pair<std::string, std::string>> headers;  // ws, httpupgrade, xhttp: extra
  size_t early_data = 0;                                     // ws, httpupgrade: "?ed=N"
  std::vector<std::string> hosts;                            // h2: one is picked per stream
  std::string method = "PUT";                                // h2
  std::vector<std::pair<std::string, std::vector<std::string>>> h2_headers;  // h2
  std::string authority;   // grpc: :authority when set
  std::string user_agent;  // grpc
  XhttpSettings xhttp;
  bool tls = false;
  TlsSettings tls_settings;
  bool reality = false;
  RealitySettings reality_settings;
};

struct ProxyTimeouts {
  std::chrono::milliseconds handshake{4000};
  std::chrono::seconds conn_idle{300};
};

}  // namespace ombrix::core
