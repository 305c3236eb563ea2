// Resolved routing rules: what the routing package produces and the configuration builder
// consumes.
#pragma once

#include <string>
#include <vector>

namespace ombrix::corecfg {

// What a route does with matching traffic. The zero value is Proxy.
enum class Action : int { kProxy = 0, kDirect = 1, kBlock = 2 };

// One resolved rule. Routes are listed in priority order; any of the lists may be empty.
struct Route {
  std::vector<std::string> domains;    // "domain:", "full:", "keyword:", "regexp:", "ext:dlc.dat:"
  std::vector<std::string> ips;        // networks in prefix form, "10.0.0.0/8"
  std::vector<std::string> processes;  // program names or paths
  corecfg::Action action = corecfg::Action::kProxy;

  friend bool operator==(const Route&, const Route&) = default;
};

}  // namespace ombrix::corecfg
