// The "routing" section: field rules with their matchers compiled, and balancers.
#include <fmt/format.h>

#include "base/quote.h"
#include "base/json_full.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/json_read.h"

namespace ombrix::core {

namespace {

base::Error LoadNetworks(const Json& rule, uint8_t& out) {
  const Json* j = Field(rule, "network");
  if (j == nullptr) return {};
  std::vector<std::string> parts;
  if (j->is_string()) {
    std::string s = j->get<std::string>();
    size_t start = 0;
    while (start <= s.size()) {
      size_t comma = s.find(',', start);
      if (comma == std::string::npos) comma = s.size();
      parts.push_back(s.substr(start, comma - start));
      start = comma + 1;
    }
  } else if (auto e = ReadStrings(rule, "network", parts); !e.ok()) {
    return e;
  }
  for (std::string p : parts) {
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    while (!p.empty() && p.back() == ' ') p.pop_back();
    if (p == "tcp") {
      out |= uint8_t(Network::kTcp);
    } else if (p == "udp") {
      out |= uint8_t(Network::kUdp);
    } else {
      return base::Errorf("network: unknown network {}", base::QuoteAbbreviated(p));
    }
  }
  return {};
}

base::Error LoadPort(const Json& rule, std::optional<PortList>& out) {
  const Json* j = Field(rule, "port");
  if (j == nullptr) return {};
  std::string text;
  if (j->is_number_integer()) {
    text = std::to_string(j->get<int64_t>());
  } else if (j->is_string()) {
    text = j->get<std::string>();
  } else {
    return base::Errorf("port: expected a port list, got {}", TypeName(*j));
  }
  out.emplace();
  if (auto e = out->Parse(text); !e.ok()) return Chain("port", e);
  return {};
}

base::Error LoadRule(const Json& j, Assets& assets, RuleConfig& r) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  std::string type = "field";
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "type", type));
  if (type != "field") return base::Errorf("unknown rule type {}", base::QuoteAbbreviated(type));
  for (const char* key : {"source", "sourcePort", "user", "protocol", "attrs"}) {
    if (Field(j, key) != nullptr)
      return base::Errorf("condition {} is not supported yet", base::QuoteAbbreviated(key));
  }
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "inboundTag", r.inbound_tags));
  OMBRIX_RETURN_IF_ERROR(LoadPort(j, r.port));
  OMBRIX_RETURN_IF_ERROR(LoadNetworks(j, r.networks));
  std::vector<std::string> domains, ips;
  const char* domain_key = Field(j, "domain") != nullptr ? "domain" : "domains";
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, domain_key, domains));
  if (Field(j, domain_key) != nullptr) {
    r.domains.emplace();
    for (const auto& d : domains) {
      if (auto e = r.domains->Add(d, assets); !e.ok()) return Chain(domain_key, e);
    }
    r.domains->Finish();
  }
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "ip", ips));
  if (Field(j, "ip") != nullptr) {
    r.ips.emplace();
    for (const auto& ip : ips) {
      if (auto e = r.ips->Add(ip); !e.ok()) return Chain("ip", e);
    }
    r.ips->Finish();
  }
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "process", r.processes));
  if (r.inbound_tags.empty() && !r.port && r.networks == 0 && !r.domains && !r.ips &&
      r.processes.empty()) {
    return base::Error::New("rule has no condition");
  }
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "outboundTag", r.outbound_tag));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "balancerTag", r.balancer_tag));
  if (r.outbound_tag.empty() == r.balancer_tag.empty()) {
    return base::Error::New("needs exactly one of outboundTag and balancerTag");
  }
  return {};
}

base::Error LoadBalancer(const Json& j, BalancerConfig& b) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "tag", b.tag));
  if (b.tag.empty()) return base::Error::New("tag: missing");
  auto fail = [&](base::Error e) { return Chain("balancer " + b.tag, e); };
  if (auto e = ReadStrings(j, "selector", b.selector); !e.ok()) return fail(e);
  if (b.selector.empty()) return fail(base::Error::New("selector: missing"));
  if (auto e = ReadString(j, "fallbackTag", b.fallback_tag); !e.ok()) return fail(e);
  auto strategy = ReadObject(j, "strategy");
  if (!strategy.ok()) return fail(strategy.error());
  std::string type = "random";
  if (*strategy != nullptr) {
    if (auto e = ReadString(**strategy, "type", type); !e.ok()) return fail(Chain("strategy", e));
  }
  if (type == "leastPing") {
    b.strategy = BalanceStrategy::kLeastPing;
  } else if (type == "random") {
    b.strategy = BalanceStrategy::kRandom;
  } else {
    return fail(Chain("strategy", base::Errorf("unknown type {}", base::QuoteAbbreviated(type))));
  }
  return {};
}

}  // namespace

base::Error LoadRouting(const Json& j, Assets& assets, RoutingConfig& out) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  std::string strategy = "AsIs";
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "domainStrategy", strategy));
  if (strategy == "AsIs") {
    out.domain_strategy = DomainStrategy::kAsIs;
  } else if (strategy == "IPIfNonMatch") {
    out.domain_strategy = DomainStrategy::kIPIfNonMatch;
  } else if (strategy == "IPOnDemand") {
    out.domain_strategy = DomainStrategy::kIPOnDemand;
  } else {
    return base::Errorf("unknown domainStrategy {}", base::QuoteAbbreviated(strategy));
  }
  OMBRIX_ASSIGN_OR_RETURN(auto rules, ReadArray(j, "rules"));
  if (rules != nullptr) {
    size_t i = 0;
    for (const Json& item : *rules) {
      RuleConfig r;
      if (auto e = LoadRule(item, assets, r); !e.ok()) return Chain(fmt::format("rule {}", i + 1), e);
      out.rules.push_back(std::move(r));
      ++i;
    }
  }
  OMBRIX_ASSIGN_OR_RETURN(auto balancers, ReadArray(j, "balancers"));
  if (balancers != nullptr) {
    for (const Json& item : *balancers) {
      BalancerConfig b;
      OMBRIX_RETURN_IF_ERROR(LoadBalancer(item, b));
      out.balancers.push_back(std::move(b));
    }
  }
  return {};
}

}  // namespace ombrix::core
