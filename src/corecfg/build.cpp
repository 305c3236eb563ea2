#include <array>
#include <optional>

#include "corecfg/corecfg.h"
#include "ombrix/build_settings.h"

namespace ombrix::corecfg {

const base::Error& ErrNoServers = base::Sentinel("no servers");

namespace {

using base::Json;

// Networks that always go straight out.
constexpr std::array<const char*, 9> privateNets = {
    "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.168.0.0/16", "fc00::/7",      "fe80::/10",   "::1/128",
};

// Public resolvers reached over DNS-over-HTTPS, in order of preference.
constexpr std::array<const char*, 2> dohResolvers = {
    "https://1.1.1.1/dns-query",
    "https://8.8.8.8/dns-query",
};

// A deep copy through the JSON text, so nothing of the caller's object is shared.
base::Result<Json> clone(const Json& object) { return base::ParseJson(base::Compact(object)); }

Json strings(const std::vector<std::string>& list) { return Json(list); }

// Where traffic of one action goes: a fixed outbound, the selected server or the balancer.
class Targets {
 public:
  explicit Targets(std::optional<int> selected) : selected_(selected) {}

  void Into(Json& rule, Action action) const {
    switch (action) {
      case Action::Direct:
        rule["outboundTag"] = "direct";
        break;
      case Action::Block:
        rule["outboundTag"] = "block";
        break;
      case Action::Proxy:
        if (selected_) {
          rule["outboundTag"] = Tag(*selected_);
        } else {
          rule["balancerTag"] = "auto";
        }
        break;
    }
  }

 private:
  std::optional<int> selected_;
};

Json field(Json members) {
  members["type"] = "field";
  return members;
}

std::vector<std::string> domainsOf(const std::vector<Route>& routes, Action action) {
  std::vector<std::string> out;
  for (const Route& r : routes) {
    if (r.Action == action) out.insert(out.end(), r.Domains.begin(), r.Domains.end());
  }
  return out;
}

// The DNS servers; `systemDirect` tells whether the system resolvers need their own rule.
Json dnsServers(const Options& o, bool& systemDirect) {
  std::vector<std::string> proxyDomains = domainsOf(o.Routes, Action::Proxy);
  std::vector<std::string> directDomains = domainsOf(o.Routes, Action::Direct);
  Json servers = Json::array();
  systemDirect = false;
  if (!o.DNS.empty() && o.Default == Action::Direct) {
    if (!proxyDomains.empty()) {
      for (const char* url : dohResolvers) {
        servers.push_back(
            {{"address", url}, {"domains", strings(proxyDomains)}, {"skipFallback", true}});
      }
    }
    for (const std::string& addr : o.DNS) servers.push_back(addr);
    systemDirect = true;
  } else if (!o.DNS.empty() && !directDomains.empty()) {
    for (const std::string& addr : o.DNS) {
      servers.push_back({{"address", addr},
                         {"port", 53},
                         {"domains", strings(directDomains)},
                         {"skipFallback", true}});
    }
    for (const char* url : dohResolvers) servers.push_back(url);
    systemDirect = true;
  } else {
    for (const char* url : dohResolvers) servers.push_back(url);
  }
  return servers;
}

Json rules(const Options& o, const Targets& targets, bool systemDirect) {
  Json rules = Json::array();
  rules.push_back(
      field({{"inboundTag", Json::array({"tun"})}, {"port", "53"}, {"outboundTag", "dns-out"}}));
  if (systemDirect) {
    rules.push_back(field(
        {{"inboundTag", Json::array({"dns"})}, {"ip", strings(o.DNS)}, {"outboundTag", "direct"}}));
  }
  if (o.Default != Action::Proxy) {
    Json rule = field({{"inboundTag", Json::array({"dns"})}});
    targets.Into(rule, Action::Proxy);
    rules.push_back(std::move(rule));
  }
  rules.push_back(field({{"ip", Json(privateNets)}, {"outboundTag", "direct"}}));
  rules.push_back(field({{"ip", Json::array({"::/0"})}, {"outboundTag", "block"}}));

  // QUIC towards proxied destinations is refused so that browsers fall back to TCP, which the
  // proxy carries; the rule goes right before the first rule that sends traffic to the proxy.
  bool quicPlaced = false;
  auto placeQuic = [&] {
    if (quicPlaced) return;
    rules.push_back(field({{"network", "udp"}, {"port", "443"}, {"outboundTag", "block"}}));
    quicPlaced = true;
  };
  for (const Route& r : o.Routes) {
    if (r.Action == Action::Proxy) placeQuic();
    for (auto [key, list] : {std::pair{"domain", &r.Domains}, std::pair{"ip", &r.IPs},
                             std::pair{"process", &r.Processes}}) {
      if (list->empty()) continue;
      Json rule = field({{key, strings(*list)}});
      targets.Into(rule, r.Action);
      rules.push_back(std::move(rule));
    }
  }
  if (o.Default == Action::Proxy) placeQuic();
  Json last = field({{"network", "tcp,udp"}});
  targets.Into(last, o.Default);
  rules.push_back(std::move(last));
  return rules;
}

// The index of the last server with this name; none for an empty name or no match.
std::optional<int> lastNamed(const std::vector<Server>& servers, const std::string& name) {
  std::optional<int> found;
  if (name.empty()) return found;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].Name == name) found = int(i);
  }
  return found;
}

}  // namespace

Json Options::bind(Json outbound) const {
  if (Mark == 0 && Interface.empty()) return outbound;
  Json stream = Json::object();
  if (auto it = outbound.find("streamSettings"); it != outbound.end() && it->is_object()) {
    stream = *it;
  }
  Json sockopt = Json::object();
  if (auto it = stream.find("sockopt"); it != stream.end() && it->is_object()) sockopt = *it;
  if (Mark != 0) sockopt["mark"] = Mark;
  if (!Interface.empty()) sockopt["interface"] = Interface;
  stream["sockopt"] = std::move(sockopt);
  outbound["streamSettings"] = std::move(stream);
  return outbound;
}

base::Result<std::string> Build(const std::vector<Server>& servers, const Options& options) {
  if (servers.empty()) return ErrNoServers;
  std::optional<int> selected = lastNamed(servers, options.Selected);
  int fallback = lastNamed(servers, options.Fallback).value_or(0);
  Targets targets(selected);

  Json outbounds = Json::array();
  for (size_t i = 0; i < servers.size(); ++i) {
    OMBRIX_ASSIGN_OR_RETURN(auto copy, clone(servers[i].Outbound));
    (copy)["tag"] = Tag(int(i));
    outbounds.push_back(options.bind(std::move(copy)));
  }
  outbounds.push_back(options.bind({{"tag", "direct"}, {"protocol", "freedom"}}));
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  outbounds.push_back({{"tag", "dns-out"}, {"protocol", "dns"}});

  bool systemDirect = false;
  Json dnsList = dnsServers(options, systemDirect);

  Json routing = {{"domainStrategy", "AsIs"}, {"rules", rules(options, targets, systemDirect)}};
  if (!selected) {
    routing["balancers"] = Json::array({{{"tag", "auto"},
                                         {"selector", Json::array({"p"})},
                                         {"strategy", {{"type", "leastPing"}}},
                                         {"fallbackTag", Tag(fallback)}}});
  }

  Json doc = {
      {"log", options.Verbose ? Json{{"loglevel", "info"}}
                              : Json{{"loglevel", "error"}, {"access", "none"}, {"dnsLog", false}}},
      {"dns", {{"tag", "dns"}, {"servers", std::move(dnsList)}, {"queryStrategy", "UseIPv4"}}},
      {"outbounds", std::move(outbounds)},
      {"routing", std::move(routing)},
      {"observatory",
       {{"subjectSelector", Json::array({"p"})},
        {"probeUrl", settings::kCheckURL},
        {"probeInterval", "1m"},
        {"enableConcurrency", true}}},
      {"stats", Json::object()},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
  };
  if (!options.Tun.empty()) {
    doc["inbounds"] = Json::array(
        {{{"tag", "tun"},
          {"protocol", "tun"},
          {"port", 0},
          {"settings", {{"name", options.Tun}, {"mtu", 1500}}},
          {"sniffing",
           {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"routeOnly", true}}}}});
  }
  return base::Indented(doc);
}

base::Result<std::string> Probe(const Server& server, const Options& options) {
  OMBRIX_ASSIGN_OR_RETURN(auto copy, clone(server.Outbound));
  (copy)["tag"] = "proxy";
  Json doc = {{"log", {{"loglevel", "none"}}},
              {"outbounds", Json::array({options.bind(std::move(copy))})}};
  return base::Compact(doc);
}

}  // namespace ombrix::corecfg
