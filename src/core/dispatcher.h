// Turns "this inbound wants to reach that target" into a connected outbound stream: routes
// (resolving the domain first when the domain strategy asks for it) and dials.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "core/outbound.h"
#include "core/router.h"

namespace ombrix::core {

inline constexpr std::chrono::seconds kDialLimit{15};

struct Opened {
  Outbound* outbound = nullptr;
  Upstream upstream;
};

class Dispatcher {
 public:
  // `access` (may be null) gets one line per routed connection.
  Dispatcher(const Router& router, std::vector<std::unique_ptr<Outbound>>& outbounds,
             std::shared_ptr<base::Logger> log, std::shared_ptr<base::Logger> access)
      : router_(router), outbounds_(outbounds), log_(std::move(log)), access_(std::move(access)) {}

  // The outbound the routing picks for `target` arriving through `inbound_tag`.
  // `process` is the client program's path when known.
  Task<Outbound*> Route(std::string_view inbound_tag, const Target& target,
                        std::string_view process);
  // Routes and connects, giving up after kDialLimit.
  Task<base::Result<Opened>> Open(std::string inbound_tag, Target target, std::string process);

 private:
  const Router& router_;
  std::vector<std::unique_ptr<Outbound>>& outbounds_;
  std::shared_ptr<base::Logger> log_;
  std::shared_ptr<base::Logger> access_;
};

}  // namespace ombrix::core
