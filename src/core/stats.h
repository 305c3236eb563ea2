// Traffic counters by name ("outbound>>>p0>>>traffic>>>uplink"). Counters are registered
// while an instance is built and only counted and read afterwards, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"

namespace ombrix::core {

using Counter = std::atomic<int64_t>;

class Stats {
 public:
  Counter* Register(const std::string& name);
  std::optional<int64_t> Get(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
};

// The counter pair of one inbound or outbound; either may be absent.
struct TrafficCounters {
  Counter* uplink = nullptr;
  Counter* downlink = nullptr;
};

// "outbound>>>TAG>>>traffic>>>uplink" and its downlink twin, as the policy switches them on.
TrafficCounters RegisterOutbound(Stats& stats, const StatsPolicy& policy, const std::string& tag);
TrafficCounters RegisterInbound(Stats& stats, const StatsPolicy& policy, const std::string& tag);

inline void Count(Counter* c, int64_t n) {
  if (c != nullptr) c->fetch_add(n, std::memory_order_relaxed);
}

}  // namespace ombrix::core
