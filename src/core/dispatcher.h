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

// What routing looks at besides the destination.
struct RouteQuery {
  std::string_view inbound_tag;
  Network network = Network::kTcp;
  std::string_view sniffed;  // a domain read from the first bytes; matched instead of none
  std::string_view process;
};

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
  Task<Outbound*> Route(RouteQuery query, const Target& target);
  // Routes and connects, giving up after kDialLimit.
  Task<base::Result<Opened>> Open(std::string inbound_tag, Target target, std::string process);
  // The same with what `query` tells; its views must outlive the call.
  Task<base::Result<Opened>> Open(RouteQuery query, Target target);

 private:
  const Router& router_;
  std::vector<std::unique_ptr<Outbound>>& outbounds_;
  std::shared_ptr<base::Logger> log_;
  std::shared_ptr<base::Logger> access_;
};

}  // namespace ombrix::core
