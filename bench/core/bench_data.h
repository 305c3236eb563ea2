// Inputs shared by the engine's benchmarks: a country-sized network list, a few hundred
// domain matchers and the full configuration built from them.
#pragma once

#include <string>
#include <vector>

namespace ombrix::core::bench {

// The Russian networks list when available, else ~8,700 deterministic IPv4 prefixes.
const std::vector<std::string>& Networks();
// 300 matchers of every kind: domain:, full:, keyword:, regexp:.
const std::vector<std::string>& DomainMatchers();
// A document shaped like the builder's, with a local inbound on a free port.
std::string FullDocument();

}  // namespace ombrix::core::bench
