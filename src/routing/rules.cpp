/*
 * Checks the user's rules on the way in and turns checked rules into routes on the way out.
 * CheckAll runs Check on each rule, which picks a normaliser by kind and collects the distinct
 * stored values; the first problem ends the run, wrapped with the value and the rule's number.
 * Resolve expects rules that have passed this check: it copies their values without testing them
 * again and asks Has which categories the catalogue holds. No state is kept between calls.
 */
#include "routing/rules.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/quote.h"
#include "base/strings.h"
#include "geodata/geodata.h"
#include "routing/normalize.h"
#include "routing/ru.h"

namespace ombrix::routing {
namespace {

bool KnownAction(std::string_view action) {
  return action == "proxy" || action == "block" || action == "direct";
}

using Normaliser = base::Result<std::string> (*)(std::string_view);

// Null stands for an unknown kind; Check tests for it before any value is normalised.
Normaliser NormaliserOf(std::string_view kind) {
  if (kind == "ip") return Network;
  if (kind == "domain") return Domain;
  if (kind == "process") return Process;
  if (kind == "category") return Category;
  return nullptr;
}

}  // namespace

corecfg::Action ActionOf(std::string_view action) {
  if (action == "block") return corecfg::Action::kBlock;
  if (action == "direct") return corecfg::Action::kDirect;
  return corecfg::Action::kProxy;
}

base::Result<Rule> Check(std::string_view kind, const std::vector<std::string>& values,
                         std::string_view action) {
  if (!KnownAction(action)) return base::Error::New("неизвестное действие " + base::Quote(action));
  Normaliser normalise = NormaliserOf(kind);
  if (normalise == nullptr) return base::Error::New("неизвестный тип " + base::Quote(kind));

  Rule rule{std::string(kind), {}, std::string(action)};
  std::unordered_set<std::string> seen;
  for (const auto& raw : values) {
    std::string_view value = base::TrimUnicodeSpace(raw);
    if (value.empty()) continue;
    auto normal = normalise(value);
    if (!normal.ok()) return base::Error::Wrap(base::Quote(value), normal.error());
    if (seen.insert(*normal).second) rule.values.push_back(std::move(*normal));
  }
  // Both tests look at what is left, so blank and repeated values do not count towards kMaxValues.
  if (rule.values.empty()) return base::Error::New("пустое правило");
  if (rule.values.size() > kMaxValues) return base::Errorf("больше {} значений", kMaxValues);
  return rule;
}

base::Result<Routing> CheckAll(const Routing& routing) {
  if (routing.rules.size() > kMaxRules) {
    return base::Errorf("слишком много правил: больше {}", kMaxRules);
  }
  if (!routing.default_action.empty() && !KnownAction(routing.default_action)) {
    return base::Error::New("неизвестное действие для остального трафика " +
                            base::Quote(routing.default_action));
  }
  // An empty default is written out as "proxy", so the returned record names its action.
  Routing out{{}, routing.ru, routing.default_action.empty() ? "proxy" : routing.default_action};
  out.rules.reserve(routing.rules.size());
  for (size_t i = 0; i < routing.rules.size(); ++i) {
    const Rule& r = routing.rules[i];
    auto checked = Check(r.kind, r.values, r.action);
    if (!checked.ok()) return base::Error::Wrap(fmt::format("правило {}", i + 1), checked.error());
    out.rules.push_back(std::move(*checked));
  }
  return out;
}

bool Has(const Catalogue* categories, std::string_view name) {
  if (categories == nullptr) return false;
  geodata::Reference ref = geodata::ParseReference(name);
  auto it = categories->find(ref.name);
  if (it == categories->end()) return false;
  // Each attribute is looked up separately: "name@a@b" needs both in the category's set, though
  // not on the same domain.
  for (const auto& attr : ref.attributes) {
    if (!it->second.contains(attr)) return false;
  }
  return true;
}

std::vector<corecfg::Route> Resolve(const Routing& routing, const Catalogue* categories) {
  std::vector<corecfg::Route> routes;
  // Room for the rules plus at most three Russian routes.
  routes.reserve(routing.rules.size() + 3);
  for (const Rule& rule : routing.rules) {
    corecfg::Route route;
    route.action = ActionOf(rule.action);
    if (rule.kind == "ip") {
      route.ips = rule.values;
    } else if (rule.kind == "domain") {
      route.domains = rule.values;
    } else if (rule.kind == "process") {
      route.processes = rule.values;
    } else if (rule.kind == "category") {
      for (const auto& value : rule.values) {
        // A category the catalogue lacks is left out; if no value remains, the test below drops
        // the whole route.
        if (Has(categories, value)) route.domains.push_back("ext:dlc.dat:" + value);
      }
    }
    if (!route.ips.empty() || !route.domains.empty() || !route.processes.empty()) {
      routes.push_back(std::move(route));
    }
  }
  if (routing.ru) {
    routes.push_back({RuDomains(), {}, {}, corecfg::Action::kDirect});
    if (Has(categories, "category-ru")) {
      routes.push_back({{"ext:dlc.dat:category-ru"}, {}, {}, corecfg::Action::kDirect});
    }
    routes.push_back({{}, RuNetworks(), {}, corecfg::Action::kDirect});
  }
  return routes;
}

}  // namespace ombrix::routing
