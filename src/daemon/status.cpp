// The status record and the long-poll on its version.
#include <map>

#include "core/core.h"
#include "daemon/daemon.h"

namespace ombrix::daemon {

namespace {

// Flattens the account's access data for the status. Limits the account does not give become 0.
ipc::Access AccessOf(const api::Me& me) {
  const api::Access& a = me.access;
  ipc::Access out;
  out.active = a.active;
  out.reason = a.reason;
  out.expires_at = a.expires_at.value_or(base::Time());
  out.traffic_used = a.traffic.up + a.traffic.down;
  out.traffic_limit = a.traffic.limit.value_or(0);
  out.resets_at = a.traffic.resets_at;
  out.device_limit = a.device_limit.value_or(0);
  out.devices = int64_t(me.devices.size());
  for (const api::Grant& g : me.grants) {
    // The last live grant with a tier name decides the plan: a live "A", an ended "B" and a live
    // unnamed grant give "A".
    if (g.live && !g.tier_name.empty()) out.plan = g.tier_name;
  }
  return out;
}

}  // namespace

// Takes the whole snapshot under one hold of mu_, so the version belongs to the daemon fields
// copied with it.
ipc::Status Daemon::Status() {
  std::lock_guard lock(mu_);
  ipc::Status s;
  s.version = version_;
  s.daemon_version = o_.version;
  s.core_version = core::VersionText();
  s.selected = p_.selected;
  s.auto_connect = p_.auto_connect;
  s.routing = p_.routing;
  s.routing.default_action = p_.routing.Otherwise();
  s.state = std::string(WireText(state_));
  s.error = failure_.message;
  s.error_code = failure_.code;
  s.refreshed = account_.refreshed;
  if (auto info = geo_->Info()) {
    s.geosite = ipc::Geosite{info->version, info->updated, info->categories};
  }
  if (upd_) s.update = upd_->Status();
  if (auto session = src_->Session()) {
    s.signed_in = true;
    s.email = session->email;
  }
  if (login_) s.login = login_->URL();
  if (const auto& me = account_.me) s.access = AccessOf(*me);
  if (const auto& device = account_.device) {
    s.device = ipc::Device{device->id, device->name, device->within_limit};
  }

  std::map<std::string, const engine::Health*> health;
  // The map points into traffic_.health and is valid only while the lock is held. For a repeated
  // tag the first entry stays.
  for (const engine::Health& h : traffic_.health) health.emplace(h.tag, &h);
  bool connected = state_ == ConnectionState::kConnected;
  const corecfg::Server* fastest = nullptr;
  int64_t fastest_delay = 0;
  const corecfg::Server* selected = nullptr;
  const std::vector<corecfg::Server>& servers = account_.servers;
  for (size_t i = 0; i < servers.size(); ++i) {
    const corecfg::Server& server = servers[i];
    ipc::Server entry{server.name, std::nullopt, 0, ""};
    // Health is matched by position, not name: the tag made from index i belongs to servers[i], so
    // the order of the list matters.
    if (auto it = health.find(corecfg::Tag(int(i))); it != health.end()) {
      const engine::Health& h = *it->second;
      entry.alive = h.alive;
      entry.delay = h.delay;
      entry.error = h.error;
      // The strict comparison keeps the earlier server on a tie: delays of 80, 40 and 40 pick the
      // second.
      if (connected && h.alive && (fastest == nullptr || h.delay < fastest_delay)) {
        fastest = &server;
        fastest_delay = h.delay;
      }
    }
    if (!p_.selected.empty() && server.name == p_.selected && selected == nullptr)
      selected = &server;
    s.servers.push_back(std::move(entry));
  }
  if (connected) {
    s.connected_at = since_;
    s.up = traffic_.up;
    s.down = traffic_.down;
    // A selected server is shown as active even if its health is bad. If the selected name is not
    // in the list, the fastest live server is shown, then the first one.
    if (selected != nullptr) {
      s.active = selected->name;
    } else if (fastest != nullptr) {
      s.active = fastest->name;
    } else if (!servers.empty()) {
      s.active = servers.front().name;
    }
  }
  return s;
}

// Reads both under one lock, so the signal belongs to the version returned with it.
std::pair<uint64_t, base::Signal> Daemon::Changes() {
  std::lock_guard lock(mu_);
  return {version_, changed_};
}

}  // namespace ombrix::daemon
