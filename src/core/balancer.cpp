#include "core/balancer.h"

#include <random>

namespace ombrix::core {

Balancer::Balancer(const BalancerConfig& config, const std::vector<OutboundConfig>& outbounds,
                   const HealthBoard* health)
    : strategy_(config.strategy), health_(health) {
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const std::string& tag = outbounds[i].tag;
    if (!config.fallback_tag.empty() && tag == config.fallback_tag) fallback_ = i;
    for (const auto& prefix : config.selector) {
      if (tag.starts_with(prefix)) {
        subjects_.push_back(i);
        subject_tags_.push_back(tag);
        break;
      }
    }
  }
}

size_t Balancer::Pick() const {
  if (strategy_ == BalanceStrategy::kLeastPing && health_ != nullptr) {
    std::optional<size_t> best;
    int64_t best_delay = 0;
    for (size_t k = 0; k < subjects_.size(); ++k) {
      auto o = health_->Get(subject_tags_[k]);
      if (!o || !o->alive) continue;
      if (!best || o->delay_ms < best_delay) {
        best = subjects_[k];
        best_delay = o->delay_ms;
      }
    }
    if (best) return *best;
    if (fallback_) return *fallback_;
    return subjects_.front();
  }
  if (subjects_.empty()) return fallback_.value_or(0);
  thread_local std::minstd_rand rng(std::random_device{}());
  return subjects_[rng() % subjects_.size()];
}

}  // namespace ombrix::core
