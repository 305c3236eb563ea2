#include "core/stats.h"

namespace ombrix::core {

Counter* Stats::Register(const std::string& name) {
  auto& slot = counters_[name];
  if (!slot) slot = std::make_unique<Counter>(0);
  return slot.get();
}

std::optional<int64_t> Stats::Get(std::string_view name) const {
  auto it = counters_.find(name);
  if (it == counters_.end()) return std::nullopt;
  return it->second->load(std::memory_order_relaxed);
}

namespace {

TrafficCounters RegisterPair(Stats& stats, bool enabled, bool up, bool down,
                             const std::string& prefix) {
  TrafficCounters c;
  if (!enabled) return c;
  if (up) c.uplink = stats.Register(prefix + ">>>traffic>>>uplink");
  if (down) c.downlink = stats.Register(prefix + ">>>traffic>>>downlink");
  return c;
}

}  // namespace

TrafficCounters RegisterOutbound(Stats& stats, const StatsPolicy& p, const std::string& tag) {
  if (tag.empty()) return {};
  return RegisterPair(stats, p.enabled, p.outbound_uplink, p.outbound_downlink,
                      "outbound>>>" + tag);
}

TrafficCounters RegisterInbound(Stats& stats, const StatsPolicy& p, const std::string& tag) {
  if (tag.empty()) return {};
  return RegisterPair(stats, p.enabled, p.inbound_uplink, p.inbound_downlink, "inbound>>>" + tag);
}

}  // namespace ombrix::core
