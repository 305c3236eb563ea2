#include "core/dispatcher.h"

#include "core/with_timeout.h"

namespace ombrix::core {

namespace {

Task<std::vector<IpAddr>> Resolve(const std::string& host) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "", kNoThrow);
  std::vector<IpAddr> out;
  if (ec) co_return out;
  for (const auto& r : results) {
    IpAddr a;
    if (IpAddr::Parse(r.endpoint().address().to_string(), a)) out.push_back(a);
  }
  co_return out;
}

}  // namespace

Task<Outbound*> Dispatcher::Route(std::string_view inbound_tag, const Target& target,
                                  std::string_view process) {
  RouteQuery query{inbound_tag, Network::kTcp, {}, process};
  co_return co_await Route(query, target);
}

Task<Outbound*> Dispatcher::Route(RouteQuery query, const Target& target) {
  std::vector<IpAddr> ips(1);
  std::string domain;
  if (!IpAddr::Parse(target.host, ips[0])) {
    ips.clear();
    domain = DomainMatcher::Normalize(target.host);
  } else if (!query.sniffed.empty()) {
    domain = std::string(query.sniffed);  // the address stays the destination
  }
  Session s{query.inbound_tag, query.network, domain, ips, target.port, query.process};
  // IPOnDemand resolves before matching, IPIfNonMatch only when nothing matched as it was.
  bool can_resolve = ips.empty() && !domain.empty() && router_.HasIpRules();
  bool resolve_first = can_resolve && router_.strategy() == DomainStrategy::kIPOnDemand;
  std::optional<size_t> rule;
  if (!resolve_first) rule = router_.MatchRule(s);
  bool resolve =
      resolve_first || (can_resolve && !rule && router_.strategy() == DomainStrategy::kIPIfNonMatch);
  if (resolve) {
    ips = co_await Resolve(target.host);
    s.ips = ips;
    rule = router_.MatchRule(s);
  }
  co_return outbounds_[router_.Target(rule)].get();
}

Task<base::Result<Opened>> Dispatcher::Open(std::string inbound_tag, Target target,
                                            std::string process) {
  co_return co_await Open(RouteQuery{inbound_tag, Network::kTcp, {}, process}, target);
}

Task<base::Result<Opened>> Dispatcher::Open(RouteQuery query, Target target) {
  Outbound* out = co_await Route(query, target);
  if (log_->Enabled(base::Level::kDebug)) {
    log_->Debug("route", "inbound", query.inbound_tag, "target",
                HostPort(target.host, target.port), "sniffed", query.sniffed, "outbound",
                out->tag(), "process", query.process);
  }
  if (access_) {
    access_->Info("accepted", "inbound", query.inbound_tag, "target",
                  HostPort(target.host, target.port), "outbound", out->tag());
  }
  OMBRIX_CO_ASSIGN_OR_RETURN(auto up, co_await WithTimeout(out->Dial(target), kDialLimit));
  co_return Opened{out, std::move(up)};
}

}  // namespace ombrix::core
