// Inbounds: the local mixed SOCKS5/HTTP proxy and the tunnel.
#include "base/quote.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/json_read.h"

namespace ombrix::core {

namespace {

base::Error LoadAccounts(const Json& settings, InboundConfig& in) {
  std::string auth = "noauth";
  if (auto e = ReadString(settings, "auth", auth)) return e;
  if (auth != "noauth" && auth != "password")
    return base::Errorf("unknown auth {}", base::QuoteAbbreviated(auth));
  auto accounts = ReadArray(settings, "accounts");
  if (!accounts) return accounts.error();
  if (*accounts != nullptr) {
    for (const Json& a : **accounts) {
      if (!a.is_object()) return Chain("accounts", base::Error::New("expected objects"));
      Account acc;
      if (auto e = ReadString(a, "user", acc.user)) return Chain("accounts", e);
      if (auto e = ReadString(a, "pass", acc.pass)) return Chain("accounts", e);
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
  if (auto e = ReadBool(j, "enabled", s.enabled)) return e;
  if (auto e = ReadBool(j, "routeOnly", s.route_only)) return e;
  if (auto e = ReadStrings(j, "destOverride", s.dest_override)) return e;
  for (const auto& d : s.dest_override) {
    if (d != "http" && d != "tls" && d != "quic" && d != "fakedns") {
      return base::Errorf("destOverride: unknown protocol {}", base::QuoteAbbreviated(d));
    }
  }
  return {};
}

base::Error LoadTun(const Json& settings, InboundConfig& in) {
  if (auto e = ReadString(settings, "name", in.tun_name)) return e;
  if (in.tun_name.empty()) return base::Error::New("name: missing");
  int64_t mtu = in.mtu;
  if (auto e = ReadInt(settings, "mtu", mtu)) return e;
  if (mtu < 576 || mtu > 65535) return base::Errorf("invalid mtu {}", mtu);
  in.mtu = int(mtu);
  return {};
}

}  // namespace

base::Error LoadInbound(const Json& j, InboundConfig& in) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  if (auto e = ReadString(j, "tag", in.tag)) return e;
  if (auto e = ReadString(j, "protocol", in.protocol)) return e;
  if (in.protocol.empty()) return base::Error::New("protocol: missing");
  auto settings_ptr = ReadObject(j, "settings");
  if (!settings_ptr) return settings_ptr.error();
  static const Json kEmpty = Json::object();
  const Json& settings = *settings_ptr ? **settings_ptr : kEmpty;
  auto sniffing = ReadObject(j, "sniffing");
  if (!sniffing) return sniffing.error();
  if (*sniffing) {
    if (auto e = LoadSniffing(**sniffing, in.sniffing)) return Chain("sniffing", e);
  }
  if (in.protocol == "tun") {
    in.kind = InboundKind::Tun;
    if (auto e = ReadPort(j, "port", in.port, true)) return Chain("tun", e);
    if (auto e = LoadTun(settings, in)) return Chain("tun", e);
    return {};
  }
  if (in.protocol != "socks" && in.protocol != "http" && in.protocol != "mixed") {
    return base::Errorf("unknown protocol {}", base::QuoteAbbreviated(in.protocol));
  }
  in.kind = InboundKind::Mixed;
  auto fail = [&](base::Error e) { return Chain(in.protocol, e); };
  if (auto e = ReadString(j, "listen", in.listen)) return fail(e);
  IpAddr listen;
  if (!IpAddr::Parse(in.listen, listen)) {
    return fail(base::Errorf("invalid listen address {}", base::QuoteAbbreviated(in.listen)));
  }
  if (Field(j, "port") == nullptr) return fail(base::Error::New("port: missing"));
  if (auto e = ReadPort(j, "port", in.port, true)) return fail(e);  // 0: any free port
  if (auto e = LoadAccounts(settings, in)) return fail(e);
  bool udp = false;
  if (auto e = ReadBool(settings, "udp", udp)) return fail(e);
  if (udp) return fail(base::Error::New("udp relaying is not supported yet"));
  return {};
}

}  // namespace ombrix::core
