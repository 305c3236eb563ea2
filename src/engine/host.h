// What the daemon needs of a proxy core host. Engine runs the core in this process; Process
// runs it in a child and also tells whether that child still lives (Liveness).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/health.h"

namespace ombrix::engine {

class Core {
 public:
  virtual ~Core() = default;
  // Starts the core with a complete JSON configuration, stopping a running one first.
  virtual base::Error Start(std::string_view config) = 0;
  virtual base::Error Stop() = 0;
  // The sum of the named traffic counters; unknown names count 0.
  virtual int64_t Sum(const std::vector<std::string>& names) = 0;
  // The latest server measurements.
  virtual std::vector<Health> Observation() = 0;
};

// Offered by hosts whose core reads category files: the folder they are in. The daemon looks
// for it with dynamic_cast and sets it before the first start.
class AssetFolder {
 public:
  virtual ~AssetFolder() = default;
  virtual void SetAssetFolder(std::string folder) = 0;
};

// Offered by hosts whose core can die on its own; the daemon looks for it with dynamic_cast.
class Liveness {
 public:
  virtual ~Liveness() = default;
  virtual bool Alive() = 0;
};

}  // namespace ombrix::engine
