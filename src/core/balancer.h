// Balancers pick one outbound among those whose tags start with a selector prefix.
// leastPing takes the alive one with the lowest measured delay, else the fallback.
#pragma once

#include <cstddef>
#include <vector>

#include "core/config.h"
#include "core/health.h"

namespace ombrix::core {

class Balancer {
 public:
  Balancer(const BalancerConfig& config, const std::vector<OutboundConfig>& outbounds,
           const HealthBoard* health);

  // Index into the outbound list.
  size_t Pick() const;
  const std::vector<size_t>& subjects() const { return subjects_; }

 private:
  BalanceStrategy strategy_;
  std::vector<size_t> subjects_;
  std::vector<std::string> subject_tags_;
  std::optional<size_t> fallback_;
  const HealthBoard* health_;
};

}  // namespace ombrix::core
