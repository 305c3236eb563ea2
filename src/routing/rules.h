// The user's routing rules: validation and normalisation of what the window program sends, and
// their resolution into the ordered routes the configuration builder consumes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corecfg/route.h"
#include "ipc/records.h"

namespace ombrix::routing {

inline constexpr size_t kMaxRules = 200;
inline constexpr size_t kMaxValues = 2000;

// The rules and the whole routing setting are the local API's own records: a rule is a kind
// ("domain", "ip", "process", "category"), its values and an action ("proxy", "direct",
// "block"); the setting holds the rules in priority order, the switch that sends Russian
// destinations direct, and the action for everything else (empty means "proxy").
using Rule = ipc::Rule;
using Routing = ipc::Routing;

// The category catalogue: category name (lower case) to the attribute names (lower case) that
// occur among its domains.
using Catalogue = std::map<std::string, std::set<std::string>>;

// The normalised record, or the first problem as one Russian text.
base::Result<Routing> CheckAll(const Routing& routing);

// One rule: the action and kind checked, every value trimmed, normalised and deduplicated.
base::Result<Rule> Check(std::string_view kind, const std::vector<std::string>& values,
                         std::string_view action);

// The routes of the stored (already checked) rules in priority order, followed by the Russian
// set when `routing.ru` is on. `categories` may be null (no catalogue loaded).
std::vector<corecfg::Route> Resolve(const Routing& routing, const Catalogue* categories);

// Whether the catalogue holds the category "name" or "name@attr[@attr...]" with every one of
// the attributes.
bool Has(const Catalogue* categories, std::string_view name);

// "direct" → Direct, "block" → Block, anything else → Proxy.
corecfg::Action ActionOf(std::string_view action);

}  // namespace ombrix::routing
