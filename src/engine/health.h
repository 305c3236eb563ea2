// One outbound's state as the observatory sees it; carried by the child-process protocol and
// shown in the daemon's status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ombrix::engine {

struct Health {
  std::string tag;  // outbound tag, "p0", "p1", ...
  bool alive = false;
  int64_t delay = 0;  // milliseconds, as the core reports it
  std::string error;  // last error reason; may be empty

  friend bool operator==(const Health&, const Health&) = default;
};

// JSON members "tag", "alive", "delay" and "error" (left out when empty).
base::Json ToJson(const Health& h);
base::Json ToJson(const std::vector<Health>& list);

// Decodes a JSON list of records. Decoding stops at the first element that does not fit and
// keeps what came before it; anything but a list gives an empty result.
std::vector<Health> DecodeHealthList(std::string_view text);

}  // namespace ombrix::engine
