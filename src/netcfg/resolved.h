// systemd-resolved over D-Bus: the tunnel's link gets the DNS server and the "~." routing
// domain, so every name is asked there, and loses both when reverted. Resolved also says which
// servers the other links use, where the resolver file only names resolved itself.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace ombrix::netcfg {

// Whether resolved is running on the bus at `bus` (empty: the system bus).
bool ResolvedRuns(const std::string& bus);
base::Error ResolvedSetLink(const std::string& bus, int ifindex, const std::string& dns);
base::Error ResolvedRevertLink(const std::string& bus, int ifindex);
// The DNS servers resolved knows for the link `ifindex`, then its global ones, in its order.
base::Result<std::vector<std::string>> ResolvedServers(const std::string& bus, int ifindex);

}  // namespace ombrix::netcfg
