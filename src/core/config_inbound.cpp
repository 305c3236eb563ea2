// Inbounds: the local mixed SOCKS5/HTTP proxy and the tunnel.
#include "base/json_full.h"
#include "base/quote.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/json_read.h"

namespace ombrix::core {

namespace {

base::Error LoadAccounts(const Json& settings, InboundConfig& in) {
  std::string auth = "noauth";
  OMBRIX_RETURN_IF_ERROR(ReadString(settings, "auth", auth));
  if (auth != "noauth" && auth != "password")
    return base::Errorf("unknown auth {}", base::QuoteAbbreviated(auth));
  OMBRIX_ASSIGN_OR_RETURN(auto accounts, ReadArray(settings, "accounts"));
  if (accounts != nullptr) {
    for (const Json& a : *accounts) {
      if (!a.is_object()) return Chain("accounts", base::Error::New("expected objects"));
      Account acc;
      if (auto e = ReadString(a, "user", acc.user); !e.ok()) return Chain("accounts", e);
      if (auto e = ReadString(a, "pass", acc.pass); !e.ok()) return Chain("accounts", e);
      if (acc.user.empty()) return Chain("accounts", base::Error::New("empty user"));
      in.accounts.push_back(std::move(acc));
    }
  }
  if (auth == "password" && in.accounts.empty()) {
    return base::Error::New("auth \"password\" needs accounts");
  }
  return {};
}

base::Error LoadSniffing(const Json& j, Sniffing& s) {
  OMBRIX_RETURN_IF_ERROR(ReadBool(j, "enabled", s.enabled));
  OMBRIX_RETURN_IF_ERROR(ReadBool(j, "routeOnly", s.route_only));
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "destOverride", s.dest_override));
  for (const auto& d : s.dest_override) {
    if (d != "http" && d != "tls" && d != "quic" && d != "fakedns") {
      return base::Errorf("destOverride: unknown protocol {}", base::QuoteAbbreviated(d));
    }
  }
  return {};
}

base::Error LoadTun(const Json& settings, InboundConfig& in) {
  OMBRIX_RETURN_IF_ERROR(ReadString(settings, "name", in.tun_name));
  if (in.tun_name.empty()) return base::Error::New("name: missing");
  int64_t mtu = in.mtu;
  OMBRIX_RETURN_IF_ERROR(ReadInt(settings, "mtu", mtu));
  if (mtu < 576 || mtu > 65535) return base::Errorf("invalid mtu {}", mtu);
  in.mtu = int(mtu);
  return {};
}

}  // namespace

base::Error LoadInbound(const Json& j, InboundConfig& in) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "tag", in.tag));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "protocol", in.protocol));
  if (in.protocol.empty()) return base::Error::New("protocol: missing");
  OMBRIX_ASSIGN_OR_RETURN(auto settings_ptr, ReadObject(j, "settings"));
  static const Json kEmpty = Json::object();
  const Json& settings = settings_ptr ? *settings_ptr : kEmpty;
  OMBRIX_ASSIGN_OR_RETURN(auto sniffing, ReadObject(j, "sniffing"));
  if (sniffing) {
    if (auto e = LoadSniffing(*sniffing, in.sniffing); !e.ok()) return Chain("sniffing", e);
  }
  if (in.protocol == "tun") {
    in.kind = InboundKind::kTun;
    if (auto e = ReadPort(j, "port", in.port, true); !e.ok()) return Chain("tun", e);
    if (auto e = LoadTun(settings, in); !e.ok()) return Chain("tun", e);
    return {};
  }
  if (in.protocol != "socks" && in.protocol != "http" && in.protocol != "mixed") {
    return base::Errorf("unknown protocol {}", base::QuoteAbbreviated(in.protocol));
  }
  in.kind = InboundKind::kMixed;
  auto fail = [&](base::Error e) { return Chain(in.protocol, e); };
  if (auto e = ReadString(j, "listen", in.listen); !e.ok()) return fail(e);
  IpAddr listen;
  if (!IpAddr::Parse(in.listen, listen)) {
    return fail(base::Errorf("invalid listen address {}", base::QuoteAbbreviated(in.listen)));
  }
  if (Field(j, "port") == nullptr) return fail(base::Error::New("port: missing"));
  if (auto e = ReadPort(j, "port", in.port, true); !e.ok()) return fail(e);  // 0: any free port
  if (auto e = LoadAccounts(settings, in); !e.ok()) return fail(e);
  bool udp = false;
  if (auto e = ReadBool(settings, "udp", udp); !e.ok()) return fail(e);
  if (udp) return fail(base::Error::New("udp relaying is not supported yet"));
  return {};
}

}  // namespace ombrix::core
