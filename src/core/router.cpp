#include "core/router.h"

#include <algorithm>

namespace ombrix::core {

namespace {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Router::Router(std::shared_ptr<const Config> config, const HealthBoard* health)
    : config_(std::move(config)) {
  const auto& outbounds = config_->outbounds;
  for (const auto& b : config_->routing.balancers)
    balancers_.push_back(std::make_unique<Balancer>(b, outbounds, health));
  for (const auto& r : config_->routing.rules) {
    RuleTarget t;
    if (!r.balancer_tag.empty()) {
      t.balancer = true;
      for (size_t i = 0; i < balancers_.size(); ++i) {
        if (config_->routing.balancers[i].tag == r.balancer_tag) t.index = i;
      }
    } else {
      for (size_t i = 0; i < outbounds.size(); ++i) {
        if (outbounds[i].tag == r.outbound_tag) t.index = i;
      }
    }
    targets_.push_back(t);
    has_ip_rules_ = has_ip_rules_ || r.ips.has_value();
    has_process_rules_ = has_process_rules_ || !r.processes.empty();
  }
}

bool Router::Matches(const RuleConfig& r, const Session& s) const {
  if (r.networks != 0 && (r.networks & uint8_t(s.network)) == 0) return false;
  if (r.port && !r.port->Match(s.port)) return false;
  if (!r.inbound_tags.empty() && std::find(r.inbound_tags.begin(), r.inbound_tags.end(),
                                           s.inbound_tag) == r.inbound_tags.end()) {
    return false;
  }
  if (r.domains && (s.domain.empty() || !r.domains->Match(s.domain))) return false;
  if (r.ips) {
    bool any = false;
    for (const IpAddr& ip : s.ips) {
      if (r.ips->Match(ip)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!r.processes.empty()) {
    if (s.process.empty()) return false;
    bool any = false;
    for (const auto& p : r.processes) {
      bool is_path = p.find_first_of("/\\") != std::string::npos;
      if (is_path ? p == s.process : p == BaseName(s.process)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

std::optional<size_t> Router::MatchRule(const Session& s) const {
  const auto& rules = config_->routing.rules;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (Matches(rules[i], s)) return i;
  }
  return std::nullopt;
}

size_t Router::Target(std::optional<size_t> rule) const {
  if (!rule) return 0;
  const RuleTarget& t = targets_[*rule];
  return t.balancer ? balancers_[t.index]->Pick() : t.index;
}

}  // namespace ombrix::core
