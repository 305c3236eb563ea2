// Lets the tests send one raw request line to a Process's child.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "engine/process.h"

namespace ombrix::engine {

class ProcessTestPeer {
 public:
  static base::Result<std::string> Request(Process& p, std::string_view line) {
    std::lock_guard lock(p.mu_);
    return p.RequestLocked(line, p.request_timeout);
  }
};

}  // namespace ombrix::engine
