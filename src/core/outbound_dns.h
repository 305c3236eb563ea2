// The "dns" outbound: answers the DNS queries routed to it, as datagrams or on a stream, with
// the engine's DNS client.
#pragma once

#include <memory>

#include "core/dns_client.h"
#include "core/outbound.h"

namespace ombrix::core {

std::unique_ptr<Outbound> MakeDnsOutbound(const OutboundConfig& config, TrafficCounters counters,
                                          std::shared_ptr<DnsClient> client);

}  // namespace ombrix::core
