#include "core/health.h"

namespace ombrix::core {

void HealthBoard::Put(Observation o) {
  std::lock_guard lock(mu_);
  std::string tag = o.tag;
  results_[tag] = std::move(o);
}

std::optional<Observation> HealthBoard::Get(std::string_view tag) const {
  std::lock_guard lock(mu_);
  auto it = results_.find(tag);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

std::vector<Observation> HealthBoard::All() const {
  std::lock_guard lock(mu_);
  std::vector<Observation> out;
  out.reserve(results_.size());
  for (const auto& [_, o] : results_) out.push_back(o);
  return out;
}

}  // namespace ombrix::core
