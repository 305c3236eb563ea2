// The encrypted proxy outbounds (shadowsocks, trojan, vless, vmess), the stream settings under
// them (network, security, TLS) and the handshake and idle time-outs of the policy.
#include <openssl/sha.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json_full.h"
#include "base/quote.h"
#include "base/strings.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/gun_stream.h"
#include "core/http_head.h"
#include "core/http_header_stream.h"
#include "core/json_read.h"
#include "core/net.h"
#include "core/shadowsocks2022.h"
#include "core/tls13_shape.h"
#include "core/ws_stream.h"

namespace ombrix::core {

namespace {

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

base::Error NotYet(std::string_view what, const std::string& value) {
  return base::Errorf("{} {} is not supported yet", what, base::QuoteAbbreviated(value));
}

base::Result<AeadKind> CipherNamed(const std::string& method) {
  if (method == "aes-128-gcm") return AeadKind::kAes128Gcm;
  if (method == "aes-256-gcm") return AeadKind::kAes256Gcm;
  if (method == "chacha20-ietf-poly1305" || method == "chacha20-poly1305") {
    return AeadKind::kChacha20Poly1305;
  }
  if (method == "xchacha20-ietf-poly1305" || method == "xchacha20-poly1305") {
    return AeadKind::kXChacha20Poly1305;
  }
  if (method == "2022-blake3-aes-128-gcm") return AeadKind::kAes128Gcm;
  if (method == "2022-blake3-aes-256-gcm") return AeadKind::kAes256Gcm;
  if (method == "2022-blake3-chacha20-poly1305") return AeadKind::kChacha20Poly1305;
  if (method.starts_with("2022-")) return NotYet("method", method);
  return base::Errorf("unknown method {}", base::QuoteAbbreviated(method));
}

base::Result<VmessSecurity> VmessSecurityNamed(const std::string& name) {
  if (name.empty() || name == "auto") {
    // AES-GCM where the processor has AES instructions; x86-64 servers and clients all do.
    return VmessSecurity::kAes128Gcm;
  }
  if (name == "aes-128-gcm") return VmessSecurity::kAes128Gcm;
  if (name == "chacha20-poly1305") return VmessSecurity::kChacha20Poly1305;
  if (name == "none") return VmessSecurity::kNone;
  if (name == "zero") return VmessSecurity::kZero;
  return base::Errorf("unknown security {}", base::QuoteAbbreviated(name));
}

base::Error LoadAddress(const Json& j, ProxyPeer& p) {
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "address", p.address));
  if (p.address.empty()) return base::Error::New("address: missing");
  if (Field(j, "port") == nullptr) return base::Error::New("port: missing");
  return ReadPort(j, "port", p.port, false);
}

base::Error LoadShadowsocksServer(const Json& j, ProxyPeer& p) {
  OMBRIX_RETURN_IF_ERROR(LoadAddress(j, p));
  std::string method;
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "method", method));
  if (method.empty()) return base::Error::New("method: missing");
  method = AsciiLower(method);
  OMBRIX_ASSIGN_OR_RETURN(p.cipher, CipherNamed(method));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "password", p.password));
  if (p.password.empty()) return base::Error::New("password: missing");
  p.ss2022 = method.starts_with("2022-");
  if (p.ss2022) {
    auto keys = Ss2022Keys(p.cipher, p.password);
    if (!keys.ok()) {
      return base::Errorf("server {}: {} for {}", HostPort(p.address, p.port), keys.error().text(),
                          method);
    }
    p.ss2022_keys = std::move(*keys);
  }
  return {};
}

base::Error LoadTrojanServer(const Json& j, ProxyPeer& p) {
  OMBRIX_RETURN_IF_ERROR(LoadAddress(j, p));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "password", p.password));
  if (p.password.empty()) return base::Error::New("password: missing");
  std::string flow;
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "flow", flow));
  if (!flow.empty()) return NotYet("flow", flow);
  return {};
}

// The user of a vless or vmess server: "users" [{"id": ...}] under the server, or the flat
// form with "id" beside the address.
base::Error LoadUser(const Json& server, bool vmess, ProxyPeer& p) {
  OMBRIX_ASSIGN_OR_RETURN(auto users, ReadArray(server, "users"));
  const Json* user = &server;
  if (users != nullptr) {
    if (users->empty()) return base::Error::New("users: empty");
    user = &(*users)[0];
    if (!user->is_object()) return Chain("users", base::Error::New("expected objects"));
  }
  std::string id;
  OMBRIX_RETURN_IF_ERROR(ReadString(*user, "id", id));
  if (id.empty()) return base::Error::New("id: missing");
  OMBRIX_ASSIGN_OR_RETURN(p.uuid, ParseUserId(id));
  if (vmess) {
    int64_t alter = 0;
    OMBRIX_RETURN_IF_ERROR(ReadInt(*user, "alterId", alter));
    if (alter != 0) return base::Errorf("alterId {} is not supported (only 0)", alter);
    std::string security;
    OMBRIX_RETURN_IF_ERROR(ReadString(*user, "security", security));
    OMBRIX_ASSIGN_OR_RETURN(p.security, VmessSecurityNamed(AsciiLower(security)));
    return {};
  }
  std::string encryption;
  OMBRIX_RETURN_IF_ERROR(ReadString(*user, "encryption", encryption));
  if (!encryption.empty() && encryption != "none") {
    return base::Errorf("unknown encryption {}", base::QuoteAbbreviated(encryption));
  }
  std::string flow;
  OMBRIX_RETURN_IF_ERROR(ReadString(*user, "flow", flow));
  if (flow == "xtls-rprx-vision") {
    p.flow = VlessFlow::kVision;
  } else if (flow == "xtls-rprx-vision-udp443") {
    p.flow = VlessFlow::kVisionUdp443;
  } else if (!flow.empty()) {
    return base::Errorf("unknown flow {}", base::QuoteAbbreviated(flow));
  }
  return {};
}

// "servers" for shadowsocks and trojan, "vnext" for vless and vmess; or the one server
// written straight into the settings.
base::Error LoadPeers(const Json& settings, OutboundKind kind, std::vector<ProxyPeer>& out) {
  bool vnext = kind == OutboundKind::kVless || kind == OutboundKind::kVmess;
  const char* key = vnext ? "vnext" : "servers";
  auto load_one = [&](const Json& j, ProxyPeer& p) -> base::Error {
    if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
    switch (kind) {
      case OutboundKind::kShadowsocks:
        return LoadShadowsocksServer(j, p);
      case OutboundKind::kTrojan:
        return LoadTrojanServer(j, p);
      default:
        OMBRIX_RETURN_IF_ERROR(LoadAddress(j, p));
        return LoadUser(j, kind == OutboundKind::kVmess, p);
    }
  };
  OMBRIX_ASSIGN_OR_RETURN(auto list, ReadArray(settings, key));
  if (list == nullptr) {
    ProxyPeer p;
    OMBRIX_RETURN_IF_ERROR(load_one(settings, p));
    out.push_back(std::move(p));
    return {};
  }
  if (list->empty()) return base::Errorf("{}: empty", key);
  for (size_t i = 0; i < list->size(); ++i) {
    ProxyPeer p;
    if (auto e = load_one((*list)[i], p); !e.ok()) {
      return Chain(list->size() == 1 ? std::string(key) : fmt::format("{} #{}", key, i + 1), e);
    }
    out.push_back(std::move(p));
  }
  return {};
}

base::Error LoadTls(const Json& j, TlsSettings& t) {
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "serverName", t.server_name));
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "alpn", t.alpn));
  for (const auto& a : t.alpn) {
    if (a.empty() || a.size() > 255) return base::Error::New("alpn: invalid protocol name");
  }
  OMBRIX_RETURN_IF_ERROR(ReadBool(j, "allowInsecure", t.allow_insecure));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "fingerprint", t.fingerprint));
  if (auto shape = tls13::ShapeByName(t.fingerprint); !shape.ok()) {
    return base::Errorf("fingerprint: {}", shape.error().text());
  }
  std::vector<std::string> pins;
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "pinnedPeerCertificateChainSha256", pins));
  for (const auto& pin : pins) {
    auto raw = base::DecodeBase64(pin);
    if (!raw.ok() || raw->size() != SHA256_DIGEST_LENGTH) {
      return base::Errorf("pinnedPeerCertificateChainSha256: {} is not a base64 SHA-256 digest",
                          base::QuoteAbbreviated(pin));
    }
    t.pinned_chain_sha256.push_back(*raw);
  }
  return {};
}

base::Error LoadTcpHeader(const Json& tcp, TransportSettings& t) {
  OMBRIX_ASSIGN_OR_RETURN(auto header, ReadObject(tcp, "header"));
  if (header == nullptr) return {};
  std::string type = "none";
  OMBRIX_RETURN_IF_ERROR(ReadString(*header, "type", type));
  if (type == "none" || type.empty()) return {};
  if (type != "http") return base::Errorf("header: unknown type {}", base::QuoteAbbreviated(type));
  t.http_header = true;
  OMBRIX_ASSIGN_OR_RETURN(auto request, ReadObject(*header, "request"));
  if (request == nullptr) return {};
  auto fail = [](base::Error e) { return Chain("header", Chain("request", e)); };
  if (auto e = ReadString(*request, "version", t.header_version); !e.ok()) return fail(e);
  if (auto e = ReadString(*request, "method", t.header_method); !e.ok()) return fail(e);
  if (auto e = ReadStrings(*request, "path", t.header_paths); !e.ok()) return fail(e);
  if (t.header_paths.empty()) t.header_paths = {"/"};
  auto headers = ReadObject(*request, "headers");
  if (!headers.ok()) return fail(headers.error());
  if (*headers != nullptr) {
    for (const auto& [name, value] : (*headers)->items()) {
      std::vector<std::string> values;
      if (auto e = ReadStrings(**headers, name, values); !e.ok()) return fail(Chain("headers", e));
      t.header_request_headers.emplace_back(name, std::move(values));
    }
  }
  if (auto e = CheckHttpHeaderSettings(
          {t.header_method, t.header_version, t.header_paths, t.header_request_headers, ""});
      !e.ok()) {
    return fail(e);
  }
  return {};
}

// "/path?ed=2048": the early-data size comes off the path.
base::Error SplitEarlyData(TransportSettings& t) {
  size_t q = t.path.find('?');
  if (q == std::string::npos) return {};
  std::string query = t.path.substr(q + 1);
  std::string kept;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string part =
        query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (part.starts_with("ed=")) {
      size_t n = 0;
      auto digits = part.substr(3);
      if (digits.empty() || digits.size() > 6 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return base::Errorf("path: invalid early-data size {}", base::QuoteAbbreviated(digits));
      }
      n = std::stoul(digits);
      t.early_data = n;
    } else if (!part.empty()) {
      kept += (kept.empty() ? "" : "&") + part;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  t.path = t.path.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  return {};
}

base::Error LoadWs(const Json& ws, TransportSettings& t) {
  OMBRIX_RETURN_IF_ERROR(ReadString(ws, "path", t.path));
  if (t.path.empty()) t.path = "/";
  if (t.path[0] != '/') t.path = "/" + t.path;
  OMBRIX_RETURN_IF_ERROR(SplitEarlyData(t));
  int64_t max_early = 0;
  OMBRIX_RETURN_IF_ERROR(ReadInt(ws, "maxEarlyData", max_early));
  if (max_early < 0 || max_early > 65536) return base::Error::New("maxEarlyData: out of range");
  if (max_early > 0) t.early_data = size_t(max_early);
  OMBRIX_RETURN_IF_ERROR(ReadString(ws, "host", t.host));
  OMBRIX_ASSIGN_OR_RETURN(auto headers, ReadObject(ws, "headers"));
  if (headers != nullptr) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return base::Errorf("headers: {}: expected a string", name);
      if (base::EqualFold(name, "host")) {
        if (t.host.empty()) t.host = value.get<std::string>();
      } else {
        t.headers.emplace_back(name, value.get<std::string>());
      }
    }
  }
  return CheckWsSettings({t.host, t.path, t.headers, t.early_data});
}

// A header name is a token and a value holds no control character, so that no field can
// smuggle another one past a server that turns the request into HTTP/1.1.
base::Error CheckHeaderField(const std::string& name, const std::vector<std::string>& values) {
  if (!IsHeaderName(name)) {
    return base::Errorf("{} is not a header name", base::QuoteAbbreviated(name));
  }
  for (const auto& v : values) {
    if (!IsHeaderValue(v)) return base::Errorf("{}: the value holds a control character", name);
  }
  return {};
}

base::Error LoadH2(const Json& h2, TransportSettings& t) {
  OMBRIX_RETURN_IF_ERROR(ReadString(h2, "path", t.path));
  if (t.path.empty()) t.path = "/";
  if (t.path[0] != '/') t.path = "/" + t.path;
  OMBRIX_RETURN_IF_ERROR(ReadStrings(h2, "host", t.hosts));
  OMBRIX_RETURN_IF_ERROR(ReadString(h2, "method", t.method));
  if (t.method.empty()) t.method = "PUT";
  if (!std::all_of(t.method.begin(), t.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return base::Errorf("method: {} is not an HTTP method", base::QuoteAbbreviated(t.method));
  }
  OMBRIX_ASSIGN_OR_RETURN(auto headers, ReadObject(h2, "headers"));
  if (headers == nullptr) return {};
  for (const auto& [name, value] : headers->items()) {
    std::vector<std::string> values;
    if (auto e = ReadStrings(*headers, name, values); !e.ok()) return Chain("headers", e);
    if (auto e = CheckHeaderField(name, values); !e.ok()) return Chain("headers", e);
    t.h2_headers.emplace_back(name, std::move(values));
  }
  return {};
}

base::Error LoadGrpc(const Json& grpc, TransportSettings& t) {
  std::string service_name;
  bool multi = false;
  OMBRIX_RETURN_IF_ERROR(ReadString(grpc, "serviceName", service_name));
  OMBRIX_RETURN_IF_ERROR(ReadBool(grpc, "multiMode", multi));
  OMBRIX_RETURN_IF_ERROR(ReadString(grpc, "authority", t.authority));
  OMBRIX_RETURN_IF_ERROR(ReadString(grpc, "user_agent", t.user_agent));
  // The connection's keep-alive settings; a call per connection needs none of them.
  int64_t seconds = 0;
  bool permit = false;
  OMBRIX_RETURN_IF_ERROR(ReadInt(grpc, "idle_timeout", seconds));
  OMBRIX_RETURN_IF_ERROR(ReadInt(grpc, "health_check_timeout", seconds));
  OMBRIX_RETURN_IF_ERROR(ReadBool(grpc, "permit_without_stream", permit));
  OMBRIX_RETURN_IF_ERROR(ReadInt(grpc, "initial_windows_size", seconds));
  if (!IsHeaderValue(t.authority)) return base::Error::New("authority: not a valid header value");
  if (!IsHeaderValue(t.user_agent)) return base::Error::New("user_agent: not a valid header value");
  OMBRIX_ASSIGN_OR_RETURN(t.path, GunPath(service_name, multi));
  return {};
}

base::Error LoadSection(const Json& stream, std::string_view key,
                        base::Error (*load)(const Json&, TransportSettings&),
                        TransportSettings& t) {
  OMBRIX_ASSIGN_OR_RETURN(auto section, ReadObject(stream, key));
  if (section == nullptr) return {};
  if (auto e = load(*section, t); !e.ok()) return Chain(key, e);
  return {};
}

}  // namespace

base::Result<std::string> ParseUserId(std::string_view id) {
  std::string hex;
  for (char c : id) {
    if (c != '-') hex += c;
  }
  if (id.size() == 36 && hex.size() == 32) {
    auto raw = base::DecodeHex(hex);
    if (raw.ok()) return *raw;
  }
  if (id.size() > 30 || id.size() == 36) {
    return base::Errorf("id {} is not a UUID", base::QuoteAbbreviated(std::string(id)));
  }
  // A short text stands for the name-based UUID (version 5) of the text under the nil UUID.
  std::string input(16, '\0');
  input.append(id);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  std::string uuid(reinterpret_cast<const char*>(digest), 16);
  uuid[6] = char((uuid[6] & 0x0f) | 0x50);
  uuid[8] = char((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

base::Error LoadProxySettings(const Json& settings, OutboundConfig& out) {
  return LoadPeers(settings, out.kind, out.peers);
}

base::Error CheckVlessFlow(const OutboundConfig& out) {
  if (out.kind != OutboundKind::kVless || out.peers.empty()) return {};
  VlessFlow flow = out.peers.front().flow;
  if (flow == VlessFlow::kNone) return {};
  const char* name = flow == VlessFlow::kVision ? "xtls-rprx-vision" : "xtls-rprx-vision-udp443";
  const TransportSettings& t = out.transport;
  // The flow must see the user's bytes right above the outer TLS; a layer between would
  // hide them.
  if (t.kind != TransportKind::kTcp || t.http_header) {
    return base::Errorf("flow \"{}\" needs network \"raw\" without a header", name);
  }
  if (!t.tls && !t.reality) {
    return base::Errorf("flow \"{}\" needs security \"tls\" or \"reality\"", name);
  }
  return {};
}

base::Error LoadTransport(const Json& stream, TransportSettings& t) {
  std::string network = "tcp";
  OMBRIX_RETURN_IF_ERROR(ReadString(stream, "network", network));
  if (network == "tcp" || network == "raw" || network.empty()) {
    t.kind = TransportKind::kTcp;
    OMBRIX_RETURN_IF_ERROR(LoadSection(stream, "tcpSettings", LoadTcpHeader, t));
    OMBRIX_RETURN_IF_ERROR(LoadSection(stream, "rawSettings", LoadTcpHeader, t));
  } else if (network == "ws" || network == "websocket") {
    t.kind = TransportKind::kWs;
    OMBRIX_RETURN_IF_ERROR(LoadSection(stream, "wsSettings", LoadWs, t));
  } else if (network == "httpupgrade") {
    t.kind = TransportKind::kHttpUpgrade;
    OMBRIX_RETURN_IF_ERROR(LoadSection(stream, "httpupgradeSettings", LoadWs, t));
  } else if (network == "grpc" || network == "gun") {
    t.kind = TransportKind::kGrpc;
    t.path = "//Tun";  // an empty serviceName, as when the settings leave it out
    OMBRIX_RETURN_IF_ERROR(LoadSection(stream, "grpcSettings", LoadGrpc, t));
  } else if (network == "http" || network == "h2") {
    t.kind = TransportKind::kH2;
    OMBRIX_RETURN_IF_ERROR(LoadSection(stream, "httpSettings", LoadH2, t));
  } else if (network == "xhttp" || network == "splithttp") {
    t.kind = TransportKind::kXhttp;
    t.path = "/";
    OMBRIX_RETURN_IF_ERROR(LoadSection(stream, "splithttpSettings", LoadXhttp, t));
    OMBRIX_RETURN_IF_ERROR(LoadSection(stream, "xhttpSettings", LoadXhttp, t));
  } else {
    static const char* kLater[] = {"kcp", "mkcp", "quic", "domainsocket", "ds", "hysteria"};
    for (const char* n : kLater) {
      if (network == n) return NotYet("network", network);
    }
    return base::Errorf("unknown network {}", base::QuoteAbbreviated(network));
  }
  std::string security = "none";
  OMBRIX_RETURN_IF_ERROR(ReadString(stream, "security", security));
  if (security == "tls") {
    t.tls = true;
    OMBRIX_ASSIGN_OR_RETURN(auto tls, ReadObject(stream, "tlsSettings"));
    if (tls != nullptr) {
      if (auto e = LoadTls(*tls, t.tls_settings); !e.ok()) return Chain("tlsSettings", e);
    }
  } else if (security == "reality") {
    if (t.kind != TransportKind::kTcp && t.kind != TransportKind::kXhttp &&
        t.kind != TransportKind::kGrpc) {
      return base::Error::New(
          "security \"reality\" needs network \"raw\" (\"tcp\"), \"xhttp\" or \"grpc\"");
    }
    t.reality = true;
    OMBRIX_ASSIGN_OR_RETURN(auto reality, ReadObject(stream, "realitySettings"));
    if (reality == nullptr) return base::Error::New("realitySettings: missing");
    if (auto e = LoadReality(*reality, t.reality_settings); !e.ok()) {
      return Chain("realitySettings", e);
    }
  } else if (security == "xtls") {
    return NotYet("security", security);
  } else if (security != "none" && !security.empty()) {
    return base::Errorf("unknown security {}", base::QuoteAbbreviated(security));
  }
  // The automatic xhttp mode is stream-one under REALITY, packet-up otherwise.
  if (t.kind == TransportKind::kXhttp && t.xhttp.mode_auto && t.reality) {
    t.xhttp.mode = XhttpMode::kStreamOne;
  }
  return {};
}

base::Error LoadMux(const Json& outbound) {
  OMBRIX_ASSIGN_OR_RETURN(auto mux, ReadObject(outbound, "mux"));
  if (mux == nullptr) return {};
  bool enabled = false;
  if (auto e = ReadBool(*mux, "enabled", enabled); !e.ok()) return Chain("mux", e);
  if (enabled) return Chain("mux", base::Error::New("multiplexing is not supported yet"));
  return {};
}

base::Error LoadTimeouts(const Json* policy, ProxyTimeouts& out) {
  if (policy == nullptr || !policy->is_object()) return {};
  OMBRIX_ASSIGN_OR_RETURN(auto levels, ReadObject(*policy, "levels"));
  if (levels == nullptr) return {};
  OMBRIX_ASSIGN_OR_RETURN(auto level0, ReadObject(*levels, "0"));
  if (level0 == nullptr) return {};
  auto fail = [](base::Error e) { return Chain("policy", Chain("levels", Chain("0", e))); };
  int64_t handshake = out.handshake.count() / 1000;
  int64_t idle = out.conn_idle.count();
  if (auto e = ReadInt(*level0, "handshake", handshake); !e.ok()) return fail(e);
  if (auto e = ReadInt(*level0, "connIdle", idle); !e.ok()) return fail(e);
  if (handshake <= 0 || handshake > 3600) return fail(base::Error::New("handshake: out of range"));
  if (idle <= 0 || idle > 86400) return fail(base::Error::New("connIdle: out of range"));
  out.handshake = std::chrono::seconds(handshake);
  out.conn_idle = std::chrono::seconds(idle);
  return {};
}

}  // namespace ombrix::core
