// Routing decisions: the first rule whose every condition holds names the outbound (directly
// or through a balancer); traffic no rule matches takes the first outbound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/balancer.h"
#include "core/config.h"
#include "core/health.h"
#include "core/ip_matcher.h"

namespace ombrix::core {

// What is known about one connection when it is routed.
struct Session {
  std::string_view inbound_tag;
  Network network = Network::kTcp;
  std::string_view domain;      // lower case, no trailing dot; empty for a bare address
  std::span<const IpAddr> ips;  // the destination address, or a domain's resolved ones
  uint16_t port = 0;
  std::string_view process;  // the program's path when known
};

class Router {
 public:
  Router(std::shared_ptr<const Config> config, const HealthBoard* health);

  // The index of the first matching rule.
  std::optional<size_t> MatchRule(const Session& s) const;
  // The outbound (index into the configuration's list) for a matched rule or for none.
  size_t Target(std::optional<size_t> rule) const;
  size_t Decide(const Session& s) const { return Target(MatchRule(s)); }

  // Whether any rule looks at destination addresses (only then resolving domains can help).
  bool HasIpRules() const { return has_ip_rules_; }
  // Whether any rule looks at the client's program.
  bool HasProcessRules() const { return has_process_rules_; }
  DomainStrategy strategy() const { return config_->routing.domain_strategy; }

 private:
  struct RuleTarget {
    bool balancer = false;
    size_t index = 0;
  };
  bool Matches(const RuleConfig& r, const Session& s) const;

  std::shared_ptr<const Config> config_;
  std::vector<std::unique_ptr<Balancer>> balancers_;
  std::vector<RuleTarget> targets_;  // per rule
  bool has_ip_rules_ = false;
  bool has_process_rules_ = false;
};

}  // namespace ombrix::core
