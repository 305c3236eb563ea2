// Outbounds: protocol, its settings and the stream settings with socket options.
#include "base/quote.h"
#include "base/json_full.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/json_read.h"

namespace ombrix::core {

namespace {

const Json& SettingsOrEmpty(const base::Result<const Json*>& r) {
  static const Json kEmpty = Json::object();
  return *r ? **r : kEmpty;
}

base::Error LoadServer(const Json& j, ProxyServer& s) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "address", s.address));
  if (s.address.empty()) return base::Error::New("address: missing");
  if (Field(j, "port") == nullptr) return base::Error::New("port: missing");
  OMBRIX_RETURN_IF_ERROR(ReadPort(j, "port", s.port, false));
  // Either a "users" list (the first user is used) or "user"/"pass" directly.
  OMBRIX_ASSIGN_OR_RETURN(auto users, ReadArray(j, "users"));
  const Json* user = users != nullptr && !users->empty() ? &(*users)[0] : nullptr;
  if (user == nullptr && Field(j, "user") != nullptr) user = &j;
  if (user != nullptr) {
    if (!user->is_object()) return Chain("users", base::Error::New("expected objects"));
    Account a;
    OMBRIX_RETURN_IF_ERROR(ReadString(*user, "user", a.user));
    OMBRIX_RETURN_IF_ERROR(ReadString(*user, "pass", a.pass));
    if (a.user.size() > 255 || a.pass.size() > 255) {
      return base::Error::New("user and pass must be at most 255 bytes");
    }
    s.account = std::move(a);
  }
  return {};
}

base::Error LoadServers(const Json& settings, OutboundConfig& out) {
  OMBRIX_ASSIGN_OR_RETURN(auto servers, ReadArray(settings, "servers"));
  if (servers == nullptr) {  // the flat form: address and port in settings itself
    ProxyServer s;
    OMBRIX_RETURN_IF_ERROR(LoadServer(settings, s));
    out.servers.push_back(std::move(s));
    return {};
  }
  for (const Json& item : *servers) {
    ProxyServer s;
    OMBRIX_RETURN_IF_ERROR(LoadServer(item, s));
    out.servers.push_back(std::move(s));
  }
  if (out.servers.empty()) return base::Error::New("servers: empty");
  return {};
}

base::Error LoadFreedom(const Json& settings, OutboundConfig& out) {
  std::string strategy = "AsIs";
  OMBRIX_RETURN_IF_ERROR(ReadString(settings, "domainStrategy", strategy));
  if (strategy == "AsIs" || strategy == "UseIP" || strategy == "ForceIP") {
    out.family = ResolveFamily::kAny;
  } else if (strategy == "UseIPv4" || strategy == "ForceIPv4") {
    out.family = ResolveFamily::kV4;
  } else if (strategy == "UseIPv6" || strategy == "ForceIPv6") {
    out.family = ResolveFamily::kV6;
  } else {
    return base::Errorf("unknown domainStrategy {}", base::QuoteAbbreviated(strategy));
  }
  return {};
}

base::Error LoadBlackhole(const Json& settings, OutboundConfig& out) {
  OMBRIX_ASSIGN_OR_RETURN(auto response, ReadObject(settings, "response"));
  if (response == nullptr) return {};
  std::string type = "none";
  if (auto e = ReadString(*response, "type", type); !e.ok()) return Chain("response", e);
  if (type != "none" && type != "http") {
    return Chain("response", base::Errorf("unknown type {}", base::QuoteAbbreviated(type)));
  }
  out.http_response = type == "http";
  return {};
}

bool IsProxy(OutboundKind k) {
  return k == OutboundKind::kShadowsocks || k == OutboundKind::kTrojan ||
         k == OutboundKind::kVless || k == OutboundKind::kVmess;
}

base::Error LoadSockOpt(const Json& stream, OutboundConfig& out);

base::Error LoadStream(const Json& stream, OutboundConfig& out) {
  if (IsProxy(out.kind)) {
    OMBRIX_RETURN_IF_ERROR(LoadTransport(stream, out.transport));
    return LoadSockOpt(stream, out);
  }
  std::string network = "tcp";
  OMBRIX_RETURN_IF_ERROR(ReadString(stream, "network", network));
  if (network != "tcp" && network != "raw") {
    static const char* kLater[] = {"ws", "grpc", "xhttp", "splithttp", "httpupgrade",
                                   "h2", "http", "kcp",   "mkcp",      "quic"};
    for (const char* n : kLater) {
      if (network == n)
        return base::Errorf("transport {} is not supported yet", base::QuoteAbbreviated(network));
    }
    return base::Errorf("unknown network {}", base::QuoteAbbreviated(network));
  }
  std::string security = "none";
  OMBRIX_RETURN_IF_ERROR(ReadString(stream, "security", security));
  if (security == "tls" || security == "reality") {
    return base::Errorf("security {} is not supported yet", base::QuoteAbbreviated(security));
  }
  if (security != "none" && !security.empty()) {
    return base::Errorf("unknown security {}", base::QuoteAbbreviated(security));
  }
  return LoadSockOpt(stream, out);
}

base::Error LoadSockOpt(const Json& stream, OutboundConfig& out) {
  OMBRIX_ASSIGN_OR_RETURN(auto sockopt, ReadObject(stream, "sockopt"));
  if (sockopt == nullptr) return {};
  int64_t mark = 0;
  if (auto e = ReadInt(*sockopt, "mark", mark); !e.ok()) return Chain("sockopt", e);
  if (mark < 0 || mark > int64_t(UINT32_MAX)) {
    return Chain("sockopt", base::Errorf("invalid mark {}", mark));
  }
  out.sockopt.mark = uint32_t(mark);
  if (auto e = ReadString(*sockopt, "interface", out.sockopt.interface); !e.ok()) {
    return Chain("sockopt", e);
  }
  if (out.sockopt.interface.size() >= 16) {
    return Chain("sockopt", base::Errorf("interface name {} too long",
                                         base::QuoteAbbreviated(out.sockopt.interface)));
  }
  return {};
}

}  // namespace

base::Error LoadOutbound(const Json& j, OutboundConfig& out) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "tag", out.tag));
  std::string protocol;
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "protocol", protocol));
  if (protocol.empty()) return base::Error::New("protocol: missing");
  auto settings_ptr = ReadObject(j, "settings");
  if (!settings_ptr.ok()) return Chain(protocol, settings_ptr.error());
  const Json& settings = SettingsOrEmpty(settings_ptr);
  base::Error e;
  if (protocol == "freedom") {
    out.kind = OutboundKind::kFreedom;
    e = LoadFreedom(settings, out);
  } else if (protocol == "blackhole") {
    out.kind = OutboundKind::kBlackhole;
    e = LoadBlackhole(settings, out);
  } else if (protocol == "socks") {
    out.kind = OutboundKind::kSocks;
    e = LoadServers(settings, out);
  } else if (protocol == "http") {
    out.kind = OutboundKind::kHttp;
    e = LoadServers(settings, out);
  } else if (protocol == "dns") {
    out.kind = OutboundKind::kDns;
  } else if (protocol == "shadowsocks") {
    out.kind = OutboundKind::kShadowsocks;
    e = LoadProxySettings(settings, out);
  } else if (protocol == "trojan") {
    out.kind = OutboundKind::kTrojan;
    e = LoadProxySettings(settings, out);
  } else if (protocol == "vless" || protocol == "vmess") {
    out.kind = protocol == "vless" ? OutboundKind::kVless : OutboundKind::kVmess;
    e = LoadProxySettings(settings, out);
  } else {
    static const char* kLater[] = {"wireguard", "hysteria2", "hysteria", "loopback"};
    for (const char* p : kLater) {
      if (protocol == p)
        return base::Errorf("protocol {} is not supported yet", base::QuoteAbbreviated(protocol));
    }
    return base::Errorf("unknown protocol {}", base::QuoteAbbreviated(protocol));
  }
  if (!e.ok()) return Chain(protocol, e);
  if (auto me = LoadMux(j); !me.ok()) return Chain(protocol, me);
  auto stream = ReadObject(j, "streamSettings");
  if (!stream.ok()) return Chain(protocol, stream.error());
  if (*stream != nullptr) {
    if (auto se = LoadStream(**stream, out); !se.ok()) return Chain(protocol, Chain("streamSettings", se));
  }
  if (auto fe = CheckVlessFlow(out); !fe.ok()) return Chain(protocol, fe);
  return {};
}

}  // namespace ombrix::core
