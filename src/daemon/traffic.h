// The running connection's traffic counters and server measurements, as last sampled.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/health.h"

namespace ombrix::daemon {

struct Traffic {
  int64_t up = 0;
  int64_t down = 0;
  std::vector<engine::Health> health;

  // Takes a new sample; false when it is the one already held.
  bool Take(int64_t new_up, int64_t new_down, std::vector<engine::Health> new_health) {
    if (new_up == up && new_down == down && new_health == health) return false;
    up = new_up;
    down = new_down;
    health = std::move(new_health);
    return true;
  }
  void Clear() { *this = Traffic(); }
};

}  // namespace ombrix::daemon
