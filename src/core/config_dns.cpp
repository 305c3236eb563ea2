// The "dns" section: checked now so that a start does not fail later when it is served.
#include <fmt/format.h>

#include "base/quote.h"
#include "base/json_full.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/json_read.h"

namespace ombrix::core {

namespace {

base::Error CheckAddress(const std::string& address) {
  if (address.empty()) return base::Error::New("empty address");
  if (address == "localhost" || address == "fakedns") return {};
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string::npos) {
    IpAddr ip;
    if (!IpAddr::Parse(address, ip))
      return base::Errorf("invalid address {}", base::QuoteAbbreviated(address));
    return {};
  }
  std::string scheme = address.substr(0, scheme_end);
  static const char* kSchemes[] = {"https", "https+local", "tcp", "tcp+local",
                                   "udp",   "quic+local",  "h2c", "h2c+local"};
  bool known = false;
  for (const char* s : kSchemes) known = known || scheme == s;
  if (!known) return base::Errorf("unknown DNS scheme {}", base::QuoteAbbreviated(scheme));
  std::string rest = address.substr(scheme_end + 3);
  if (rest.empty() || rest[0] == '/')
    return base::Errorf("invalid address {}", base::QuoteAbbreviated(address));
  return {};
}

base::Error LoadServer(const Json& j, Assets& assets, DnsServer& s) {
  if (j.is_string()) {
    s.address = j.get<std::string>();
    return CheckAddress(s.address);
  }
  if (!j.is_object()) return base::Errorf("expected a string or an object, got {}", TypeName(j));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "address", s.address));
  OMBRIX_RETURN_IF_ERROR(CheckAddress(s.address));
  OMBRIX_RETURN_IF_ERROR(ReadPort(j, "port", s.port, false));
  OMBRIX_RETURN_IF_ERROR(ReadBool(j, "skipFallback", s.skip_fallback));
  std::vector<std::string> domains, expect;
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "domains", domains));
  for (const auto& d : domains) {
    if (auto e = s.domains.Add(d, assets); !e.ok()) return Chain("domains", e);
  }
  s.domains.Finish();
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "expectIPs", expect));
  IpMatcher ips;
  for (const auto& ip : expect) {
    if (auto e = ips.Add(ip); !e.ok()) return Chain("expectIPs", e);
  }
  return {};
}

base::Error CheckStrategy(const std::string& s) {
  if (s == "UseIP" || s == "UseIPv4" || s == "UseIPv6") return {};
  return base::Errorf("unknown queryStrategy {}", base::QuoteAbbreviated(s));
}

}  // namespace

base::Error LoadDns(const Json& j, Assets& assets, DnsConfig& out) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "tag", out.tag));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "queryStrategy", out.query_strategy));
  OMBRIX_RETURN_IF_ERROR(CheckStrategy(out.query_strategy));
  OMBRIX_ASSIGN_OR_RETURN(auto hosts, ReadObject(j, "hosts"));
  if (hosts != nullptr) {
    for (const auto& [name, value] : hosts->items()) {
      if (!value.is_string() && !value.is_array()) {
        return Chain("hosts", base::Errorf("{}: expected a string or a list", name));
      }
    }
  }
  OMBRIX_ASSIGN_OR_RETURN(auto servers, ReadArray(j, "servers"));
  if (servers == nullptr) return {};
  size_t i = 0;
  for (const Json& item : *servers) {
    DnsServer s;
    if (auto e = LoadServer(item, assets, s); !e.ok()) return Chain(fmt::format("server {}", i + 1), e);
    out.servers.push_back(std::move(s));
    ++i;
  }
  return {};
}

}  // namespace ombrix::core
