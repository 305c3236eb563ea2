// The document as a whole: its sections in turn, then the checks that span sections.
#include <fmt/format.h>

#include <set>

#include "base/json_full.h"
#include "base/quote.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/json_read.h"

namespace ombrix::core {

namespace {

std::string ItemName(std::string_view kind, const std::string& tag, size_t index) {
  if (!tag.empty()) return fmt::format("{} {}", kind, base::Abbreviate(tag, base::kComplaintQuote));
  return fmt::format("{} #{}", kind, index + 1);
}

base::Error LoadList(const Json& doc, std::string_view key, auto&& load_one) {
  OMBRIX_ASSIGN_OR_RETURN(auto list, ReadArray(doc, key));
  if (list == nullptr) return {};
  size_t i = 0;
  for (const Json& item : *list) {
    OMBRIX_RETURN_IF_ERROR(load_one(item, i));
    ++i;
  }
  return {};
}

base::Error LoadSections(const Json& doc, Assets& assets, Config& c) {
  if (const Json* j = Field(doc, "log")) {
    if (auto e = LoadLog(*j, c.log); !e.ok()) return Chain("log", e);
  }
  if (const Json* j = Field(doc, "dns")) {
    c.dns.emplace();
    if (auto e = LoadDns(*j, assets, *c.dns); !e.ok()) return Chain("dns", e);
  }
  auto inbound = [&](const Json& item, size_t i) {
    InboundConfig in;
    base::Error e = LoadInbound(item, in);
    if (!e.ok()) return Chain(ItemName("inbound", in.tag, i), e);
    c.inbounds.push_back(std::move(in));
    return base::Error();
  };
  OMBRIX_RETURN_IF_ERROR(LoadList(doc, "inbounds", inbound));
  auto outbound = [&](const Json& item, size_t i) {
    OutboundConfig out;
    base::Error e = LoadOutbound(item, out);
    if (!e.ok()) return Chain(ItemName("outbound", out.tag, i), e);
    c.outbounds.push_back(std::move(out));
    return base::Error();
  };
  OMBRIX_RETURN_IF_ERROR(LoadList(doc, "outbounds", outbound));
  if (c.outbounds.empty()) return Chain("outbounds", base::Error::New("no outbound"));
  if (const Json* j = Field(doc, "routing")) {
    if (auto e = LoadRouting(*j, assets, c.routing); !e.ok()) return Chain("routing", e);
  }
  if (const Json* j = Field(doc, "observatory")) {
    c.observatory.emplace();
    if (auto e = LoadObservatory(*j, *c.observatory); !e.ok()) return Chain("observatory", e);
  }
  ProxyTimeouts timeouts;
  OMBRIX_RETURN_IF_ERROR(LoadTimeouts(Field(doc, "policy"), timeouts));
  for (auto& o : c.outbounds) o.timeouts = timeouts;
  return LoadStatsPolicy(Field(doc, "stats"), Field(doc, "policy"), c.stats);
}

}  // namespace

base::Error LoadLog(const Json& j, LogConfig& out) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  std::string level = "warning";
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "loglevel", level));
  if (level == "debug") {
    out.level = LogLevel::kDebug;
  } else if (level == "info") {
    out.level = LogLevel::kInfo;
  } else if (level == "warning" || level == "warn" || level.empty()) {
    out.level = LogLevel::kWarning;
  } else if (level == "error") {
    out.level = LogLevel::kError;
  } else if (level == "none") {
    out.level = LogLevel::kNone;
  } else {
    return base::Errorf("unknown log level {}", base::QuoteAbbreviated(level));
  }
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "access", out.access));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "error", out.error));
  return ReadBool(j, "dnsLog", out.dns_log);
}

base::Error LoadStatsPolicy(const Json* stats, const Json* policy, StatsPolicy& out) {
  if (stats != nullptr) {
    if (!stats->is_object()) {
      return Chain("stats", base::Errorf("expected an object, got {}", TypeName(*stats)));
    }
    out.enabled = true;
  }
  if (policy == nullptr) return {};
  auto fail = [](base::Error e) { return Chain("policy", e); };
  if (!policy->is_object())
    return fail(base::Errorf("expected an object, got {}", TypeName(*policy)));
  auto levels = ReadObject(*policy, "levels");
  if (!levels.ok()) return fail(levels.error());
  auto system = ReadObject(*policy, "system");
  if (!system.ok()) return fail(system.error());
  if (*system == nullptr) return {};
  const Json& s = **system;
  for (auto [key, flag] : {std::pair{"statsOutboundUplink", &out.outbound_uplink},
                           std::pair{"statsOutboundDownlink", &out.outbound_downlink},
                           std::pair{"statsInboundUplink", &out.inbound_uplink},
                           std::pair{"statsInboundDownlink", &out.inbound_downlink}}) {
    if (auto e = ReadBool(s, key, *flag); !e.ok()) return fail(Chain("system", e));
  }
  return {};
}

base::Error CheckReferences(const Config& c) {
  std::set<std::string, std::less<>> outbounds, inbounds, balancers;
  for (const auto& o : c.outbounds) {
    if (!o.tag.empty() && !outbounds.insert(o.tag).second) {
      return Chain("outbounds", base::Errorf("tag {} used twice", base::QuoteAbbreviated(o.tag)));
    }
  }
  for (const auto& i : c.inbounds) {
    if (!i.tag.empty() && !inbounds.insert(i.tag).second) {
      return Chain("inbounds", base::Errorf("tag {} used twice", base::QuoteAbbreviated(i.tag)));
    }
  }
  for (const auto& b : c.routing.balancers) {
    auto fail = [&](base::Error e) {
      return Chain("routing",
                   Chain("balancer " + base::Abbreviate(b.tag, base::kComplaintQuote), e));
    };
    if (!balancers.insert(b.tag).second) {
      return Chain("routing",
                   base::Errorf("balancer tag {} used twice", base::QuoteAbbreviated(b.tag)));
    }
    if (!b.fallback_tag.empty() && !outbounds.count(b.fallback_tag)) {
      return fail(
          base::Errorf("fallbackTag: no outbound {}", base::QuoteAbbreviated(b.fallback_tag)));
    }
    bool any = false;
    for (const auto& o : c.outbounds) {
      for (const auto& prefix : b.selector) any = any || o.tag.starts_with(prefix);
    }
    if (!any) return fail(base::Error::New("selector matches no outbound"));
  }
  for (size_t i = 0; i < c.routing.rules.size(); ++i) {
    const RuleConfig& r = c.routing.rules[i];
    auto fail = [&](base::Error e) {
      return Chain("routing", Chain(fmt::format("rule {}", i + 1), e));
    };
    if (!r.outbound_tag.empty() && !outbounds.count(r.outbound_tag)) {
      return fail(
          base::Errorf("outboundTag: no outbound {}", base::QuoteAbbreviated(r.outbound_tag)));
    }
    if (!r.balancer_tag.empty() && !balancers.count(r.balancer_tag)) {
      return fail(
          base::Errorf("balancerTag: no balancer {}", base::QuoteAbbreviated(r.balancer_tag)));
    }
  }
  return {};
}

base::Result<std::shared_ptr<const Config>> LoadConfig(std::string_view json, Assets& assets) {
  auto fail = [](base::Error e) { return Chain("config", e); };
  auto doc = base::ParseJson(json);
  if (!doc.ok()) return fail(Chain("invalid JSON", doc.error()));
  if (!doc->is_object()) return fail(base::Errorf("expected an object, got {}", TypeName(*doc)));
  auto config = std::make_shared<Config>();
  if (auto e = LoadSections(*doc, assets, *config); !e.ok()) return fail(e);
  if (auto e = CheckReferences(*config); !e.ok()) return fail(e);
  return std::shared_ptr<const Config>(std::move(config));
}

}  // namespace ombrix::core
