// The observatory's latest results, shared between the probing task (writer) and the
// balancers (readers).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace ombrix::core {

class HealthBoard {
 public:
  void Put(Observation o);
  std::optional<Observation> Get(std::string_view tag) const;
  // Every result in tag order.
  std::vector<Observation> All() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Observation, std::less<>> results_;
};

}  // namespace ombrix::core
