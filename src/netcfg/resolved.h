// systemd-resolved over D-Bus: the tunnel's link gets the DNS server and the "~." routing
// domain, so every name is asked there, and loses both when reverted.
#pragma once

#include <string>

#include "base/result.h"

namespace ombrix::netcfg {

// Whether resolved is running on the bus at `bus` (empty: the system bus).
bool ResolvedRuns(const std::string& bus);
base::Error ResolvedSetLink(const std::string& bus, int ifindex, const std::string& dns);
base::Error ResolvedRevertLink(const std::string& bus, int ifindex);

}  // namespace ombrix::netcfg
