// Turning servers, settings and routing rules into a running connection, and measuring the
// servers when the choice among them is automatic.
#include <chrono>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/failures.h"
#include "engine/engine.h"
#include "routing/rules.h"

namespace ombrix::daemon {

using namespace std::chrono_literals;

namespace {

corecfg::Action ActionOf(const std::string& otherwise) {
  if (otherwise == "direct") return corecfg::Action::kDirect;
  if (otherwise == "block") return corecfg::Action::kBlock;
  return corecfg::Action::kProxy;
}

// The machine's resolvers are needed when names are resolved outside the tunnel.
bool NeedsSystemDNS(const corecfg::Options& o) {
  if (o.default_action == corecfg::Action::kDirect) return true;
  for (const corecfg::Route& r : o.routes) {
    if (r.action == corecfg::Action::kDirect && !r.domains.empty()) return true;
  }
  return false;
}

}  // namespace

base::Error Daemon::Apply(const base::Context& ctx) {
  auto binding = o_.net->Binding();
  if (!binding.ok()) return NetError(binding.error());

  corecfg::Options options;
  bool selected_listed = false;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    options.selected = p_.selected;
    options.tun = tun_.name;
    options.mark = binding->mark;
    options.interface_name = binding->interface_name;
    auto categories = geo_->Categories();
    options.routes = routing::Resolve(p_.routing, categories.get());
    options.default_action = ActionOf(p_.routing.Otherwise());
    for (const corecfg::Server& s : account_.servers) selected_listed |= s.name == p_.selected;
    running = state_ == ConnectionState::kConnected && config_.has_value();
  }
  if (NeedsSystemDNS(options)) options.dns = o_.net->SystemDNS();
  if (!selected_listed && !running)
    options.fallback = ProbeAll(ctx, binding->mark, binding->interface_name);

  std::string config;
  {
    std::lock_guard lock(mu_);
    OMBRIX_ASSIGN_OR_RETURN(auto built, corecfg::Build(account_.servers, options));
    config = std::move(built);
    if (state_ == ConnectionState::kConnected && config_ == config) return {};
  }
  if (auto err = engine::Check(config, CatalogueDir().string()); !err.ok()) {
    return base::Error::Wrap("config", err);
  }
  o_.net->Down(tun_);
  if (auto err = o_.core->Start(config); !err.ok()) {
    return NetError(base::Error::Wrap("core", err));
  }
  if (auto err = o_.net->Up(tun_); !err.ok()) return NetError(err);

  size_t servers;
  {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    iface_ = binding->interface_name;
    servers = account_.servers.size();
    SetStateLocked(ConnectionState::kConnected);
  }
  log_->Info("connected", "servers", servers, "selected", options.selected, "interface",
             binding->interface_name);
  return {};
}

std::string Daemon::ProbeAll(const base::Context& ctx, int64_t mark, const std::string& iface) {
  std::vector<corecfg::Server> servers;
  {
    std::lock_guard lock(mu_);
    servers = account_.servers;
  }
  auto [limited, cancel] = ctx.WithTimeout(4s);
  std::vector<engine::Health> health(servers.size());
  std::vector<std::thread> tasks;
  corecfg::Options bound;
  bound.mark = mark;
  bound.interface_name = iface;
  for (size_t i = 0; i < servers.size(); ++i) {
    tasks.emplace_back([&, i, &limited = limited] {
      engine::Health& h = health[i];
      h.tag = corecfg::Tag(int(i));
      auto config = corecfg::Probe(servers[i], bound);
      if (!config.ok()) {
        h.error = config.error().text();
        return;
      }
      auto delay = o_.probe(limited, *config);
      if (!delay.ok()) {
        h.error = delay.error().text();
        return;
      }
      h.alive = true;
      h.delay = std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count();
    });
  }
  for (std::thread& t : tasks) t.join();
  cancel();

  std::string fastest;
  int64_t best = -1;
  for (size_t i = 0; i < health.size(); ++i) {
    if (health[i].alive && (best < 0 || health[i].delay < best)) {
      fastest = servers[i].name;
      best = health[i].delay;
    }
  }
  {
    std::lock_guard lock(mu_);
    traffic_.health = std::move(health);
    BumpLocked();
  }
  log_->Info("probed servers", "fastest", fastest, "delay_ms", best);
  return fastest;
}

}  // namespace ombrix::daemon
