// Port conditions of routing rules: "53", "1000-2000", "53,443,8000-8080" or a number.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ombrix::core {

class PortList {
 public:
  base::Error Parse(std::string_view text);
  bool Match(uint16_t port) const;
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<std::pair<uint16_t, uint16_t>> ranges_;
};

}  // namespace ombrix::core
