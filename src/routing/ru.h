// The built-in Russian set: the country's top-level zones and its IPv4 networks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::routing {

// The .ru and .su zones and the Cyrillic zones .рф, .москва, .рус, .дети, .онлайн, .сайт,
// .орг, in their ASCII form, as domain matchers.
const std::vector<std::string>& RuDomains();

// The IPv4 networks registered to Russia, one prefix per line, sorted by address.
std::string_view RuNetworksText();
// The same networks as a list, in their stored order.
const std::vector<std::string>& RuNetworks();

}  // namespace ombrix::routing
