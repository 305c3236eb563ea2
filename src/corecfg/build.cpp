#include <array>
#include <optional>

#include "base/json_full.h"
#include "corecfg/corecfg.h"
#include "ombrix/build_settings.h"

namespace ombrix::corecfg {

const base::Error& ErrNoServers = base::Sentinel("no servers");

namespace {

using base::Json;

// Networks that always go straight out.
constexpr std::array<const char*, 9> private_nets = {
    "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.168.0.0/16", "fc00::/7",      "fe80::/10",   "::1/128",
};

// Public resolvers reached over DNS-over-HTTPS, in order of preference.
constexpr std::array<const char*, 2> doh_resolvers = {
    "https://1.1.1.1/dns-query",
    "https://8.8.8.8/dns-query",
};

// A deep copy through the JSON text, so nothing of the caller's object is shared.
base::Result<Json> Clone(const Json& object) { return base::ParseJson(base::Compact(object)); }

Json Strings(const std::vector<std::string>& list) { return Json(list); }

// Where traffic of one action goes: a fixed outbound, the selected server or the balancer.
class Targets {
 public:
  explicit Targets(std::optional<int> selected) : selected_(selected) {}

  void Into(Json& rule, Action action) const {
    switch (action) {
      case Action::kDirect:
        rule["outboundTag"] = "direct";
        break;
      case Action::kBlock:
        rule["outboundTag"] = "block";
        break;
      case Action::kProxy:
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

Json Field(Json members) {
  members["type"] = "field";
  return members;
}

std::vector<std::string> DomainsOf(const std::vector<Route>& routes, Action action) {
  std::vector<std::string> out;
  for (const Route& r : routes) {
    if (r.action == action) out.insert(out.end(), r.domains.begin(), r.domains.end());
  }
  return out;
}

// The DNS servers; `system_direct` tells whether the system resolvers need their own rule.
Json DnsServers(const Options& o, bool& system_direct) {
  std::vector<std::string> proxy_domains = DomainsOf(o.routes, Action::kProxy);
  std::vector<std::string> direct_domains = DomainsOf(o.routes, Action::kDirect);
  Json servers = Json::array();
  system_direct = false;
  if (!o.dns.empty() && o.default_action == Action::kDirect) {
    if (!proxy_domains.empty()) {
      for (const char* url : doh_resolvers) {
        servers.push_back(
            {{"address", url}, {"domains", Strings(proxy_domains)}, {"skipFallback", true}});
      }
    }
    for (const std::string& addr : o.dns) servers.push_back(addr);
    system_direct = true;
  } else if (!o.dns.empty() && !direct_domains.empty()) {
    for (const std::string& addr : o.dns) {
      servers.push_back({{"address", addr},
                         {"port", 53},
                         {"domains", Strings(direct_domains)},
                         {"skipFallback", true}});
    }
    for (const char* url : doh_resolvers) servers.push_back(url);
    system_direct = true;
  } else {
    for (const char* url : doh_resolvers) servers.push_back(url);
  }
  return servers;
}

Json Rules(const Options& o, const Targets& targets, bool system_direct) {
  Json rules = Json::array();
  rules.push_back(
      Field({{"inboundTag", Json::array({"tun"})}, {"port", "53"}, {"outboundTag", "dns-out"}}));
  if (system_direct) {
    rules.push_back(Field(
        {{"inboundTag", Json::array({"dns"})}, {"ip", Strings(o.dns)}, {"outboundTag", "direct"}}));
  }
  if (o.default_action != Action::kProxy) {
    Json rule = Field({{"inboundTag", Json::array({"dns"})}});
    targets.Into(rule, Action::kProxy);
    rules.push_back(std::move(rule));
  }
  rules.push_back(Field({{"ip", Json(private_nets)}, {"outboundTag", "direct"}}));
  rules.push_back(Field({{"ip", Json::array({"::/0"})}, {"outboundTag", "block"}}));

  // QUIC towards proxied destinations is refused so that browsers fall back to TCP, which the
  // proxy carries; the rule goes right before the first rule that sends traffic to the proxy.
  bool quic_placed = false;
  auto place_quic = [&] {
    if (quic_placed) return;
    rules.push_back(Field({{"network", "udp"}, {"port", "443"}, {"outboundTag", "block"}}));
    quic_placed = true;
  };
  for (const Route& r : o.routes) {
    if (r.action == Action::kProxy) place_quic();
    for (auto [key, list] : {std::pair{"domain", &r.domains}, std::pair{"ip", &r.ips},
                             std::pair{"process", &r.processes}}) {
      if (list->empty()) continue;
      Json rule = Field({{key, Strings(*list)}});
      targets.Into(rule, r.action);
      rules.push_back(std::move(rule));
    }
  }
  if (o.default_action == Action::kProxy) place_quic();
  Json last = Field({{"network", "tcp,udp"}});
  targets.Into(last, o.default_action);
  rules.push_back(std::move(last));
  return rules;
}

// The index of the last server with this name; none for an empty name or no match.
std::optional<int> LastNamed(const std::vector<Server>& servers, const std::string& name) {
  std::optional<int> found;
  if (name.empty()) return found;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].name == name) found = int(i);
  }
  return found;
}

}  // namespace

Json Options::Bind(Json outbound) const {
  if (mark == 0 && interface_name.empty()) return outbound;
  Json stream = Json::object();
  if (auto it = outbound.find("streamSettings"); it != outbound.end() && it->is_object()) {
    stream = *it;
  }
  Json sockopt = Json::object();
  if (auto it = stream.find("sockopt"); it != stream.end() && it->is_object()) sockopt = *it;
  if (mark != 0) sockopt["mark"] = mark;
  if (!interface_name.empty()) sockopt["interface"] = interface_name;
  stream["sockopt"] = std::move(sockopt);
  outbound["streamSettings"] = std::move(stream);
  return outbound;
}

base::Result<std::string> Build(const std::vector<Server>& servers, const Options& options) {
  if (servers.empty()) return ErrNoServers;
  std::optional<int> selected = LastNamed(servers, options.selected);
  int fallback = LastNamed(servers, options.fallback).value_or(0);
  Targets targets(selected);

  Json outbounds = Json::array();
  for (size_t i = 0; i < servers.size(); ++i) {
    OMBRIX_ASSIGN_OR_RETURN(auto copy, Clone(*servers[i].outbound));
    (copy)["tag"] = Tag(int(i));
    outbounds.push_back(options.Bind(std::move(copy)));
  }
  outbounds.push_back(options.Bind({{"tag", "direct"}, {"protocol", "freedom"}}));
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  outbounds.push_back({{"tag", "dns-out"}, {"protocol", "dns"}});

  bool system_direct = false;
  Json dns_list = DnsServers(options, system_direct);

  Json routing = {{"domainStrategy", "AsIs"}, {"rules", Rules(options, targets, system_direct)}};
  if (!selected) {
    routing["balancers"] = Json::array({{{"tag", "auto"},
                                         {"selector", Json::array({"p"})},
                                         {"strategy", {{"type", "leastPing"}}},
                                         {"fallbackTag", Tag(fallback)}}});
  }

  Json doc = {
      {"log", options.verbose ? Json{{"loglevel", "info"}}
                              : Json{{"loglevel", "error"}, {"access", "none"}, {"dnsLog", false}}},
      {"dns", {{"tag", "dns"}, {"servers", std::move(dns_list)}, {"queryStrategy", "UseIPv4"}}},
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
  if (!options.tun.empty()) {
    doc["inbounds"] = Json::array(
        {{{"tag", "tun"},
          {"protocol", "tun"},
          {"port", 0},
          {"settings", {{"name", options.tun}, {"mtu", 1500}}},
          {"sniffing",
           {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"routeOnly", true}}}}});
  }
  return base::Indented(doc);
}

base::Result<std::string> Probe(const Server& server, const Options& options) {
  OMBRIX_ASSIGN_OR_RETURN(auto copy, Clone(*server.outbound));
  (copy)["tag"] = "proxy";
  Json doc = {{"log", {{"loglevel", "none"}}},
              {"outbounds", Json::array({options.Bind(std::move(copy))})}};
  return base::Compact(doc);
}

}  // namespace ombrix::corecfg
