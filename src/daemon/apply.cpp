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

corecfg::Action actionOf(const std::string& otherwise) {
  if (otherwise == "direct") return corecfg::Action::Direct;
  if (otherwise == "block") return corecfg::Action::Block;
  return corecfg::Action::Proxy;
}

// The machine's resolvers are needed when names are resolved outside the tunnel.
bool needsSystemDNS(const corecfg::Options& o) {
  if (o.Default == corecfg::Action::Direct) return true;
  for (const corecfg::Route& r : o.Routes) {
    if (r.Action == corecfg::Action::Direct && !r.Domains.empty()) return true;
  }
  return false;
}

}  // namespace

base::Error Daemon::apply() {
  auto binding = o_.Net->Binding();
  if (!binding.ok()) return netError(binding.error());

  corecfg::Options options;
  bool selected_listed = false;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    options.Selected = p_.Selected;
    options.Tun = tun_.Name;
    options.Mark = binding->Mark;
    options.Interface = binding->Interface;
    auto categories = geo_->Categories();
    options.Routes = routing::Resolve(p_.Routing, categories.get());
    options.Default = actionOf(p_.Routing.Otherwise());
    for (const corecfg::Server& s : servers_) selected_listed |= s.Name == p_.Selected;
    running = state_ == "connected" && config_.has_value();
  }
  if (needsSystemDNS(options)) options.DNS = o_.Net->SystemDNS();
  if (!selected_listed && !running) options.Fallback = probeAll(binding->Mark, binding->Interface);

  std::string config;
  {
    std::lock_guard lock(mu_);
    OMBRIX_ASSIGN_OR_RETURN(auto built, corecfg::Build(servers_, options));
    config = std::move(built);
    if (state_ == "connected" && config_ == config) return {};
  }
  if (auto err = engine::Check(config); !err.ok()) return base::Error::Wrap("config", err);
  o_.Net->Down(tun_);
  if (auto err = o_.Core->Start(config); !err.ok()) {
    return netError(base::Error::Wrap("core", err));
  }
  if (auto err = o_.Net->Up(tun_); !err.ok()) return netError(err);

  size_t servers;
  {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    iface_ = binding->Interface;
    servers = servers_.size();
    setStateLocked("connected");
  }
  log_->Info("connected", "servers", servers, "selected", options.Selected, "interface",
             binding->Interface);
  return {};
}

std::string Daemon::probeAll(int64_t mark, const std::string& iface) {
  std::vector<corecfg::Server> servers;
  {
    std::lock_guard lock(mu_);
    servers = servers_;
  }
  auto [limited, cancel] = base::Context::Background().WithTimeout(4s);
  std::vector<engine::Health> health(servers.size());
  std::vector<std::thread> tasks;
  corecfg::Options bound;
  bound.Mark = mark;
  bound.Interface = iface;
  for (size_t i = 0; i < servers.size(); ++i) {
    tasks.emplace_back([&, i, &limited = limited] {
      engine::Health& h = health[i];
      h.Tag = corecfg::Tag(int(i));
      auto config = corecfg::Probe(servers[i], bound);
      if (!config.ok()) {
        h.Error = config.error().text();
        return;
      }
      auto delay = o_.Probe(limited, *config);
      if (!delay.ok()) {
        h.Error = delay.error().text();
        return;
      }
      h.Alive = true;
      h.Delay = std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count();
    });
  }
  for (std::thread& t : tasks) t.join();
  cancel();

  std::string fastest;
  int64_t best = -1;
  for (size_t i = 0; i < health.size(); ++i) {
    if (health[i].Alive && (best < 0 || health[i].Delay < best)) {
      fastest = servers[i].Name;
      best = health[i].Delay;
    }
  }
  {
    std::lock_guard lock(mu_);
    health_ = std::move(health);
    bumpLocked();
  }
  log_->Info("probed servers", "fastest", fastest, "delay_ms", best);
  return fastest;
}

}  // namespace ombrix::daemon
