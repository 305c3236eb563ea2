// The status record and the long-poll on its version.
#include <map>

#include "core/core.h"
#include "daemon/daemon.h"

namespace ombrix::daemon {

namespace {

ipc::Access accessOf(const api::Me& me) {
  const api::Access& a = me.Access;
  ipc::Access out;
  out.Active = a.Active;
  out.Reason = a.Reason;
  out.ExpiresAt = a.ExpiresAt.value_or(base::Time());
  out.TrafficUsed = a.Traffic.Up + a.Traffic.Down;
  out.TrafficLimit = a.Traffic.Limit.value_or(0);
  out.ResetsAt = a.Traffic.ResetsAt;
  out.DeviceLimit = a.DeviceLimit.value_or(0);
  out.Devices = int64_t(me.Devices.size());
  for (const api::Grant& g : me.Grants) {
    if (g.Live && !g.TierName.empty()) out.Plan = g.TierName;
  }
  return out;
}

}  // namespace

ipc::Status Daemon::Status() {
  std::lock_guard lock(mu_);
  ipc::Status s;
  s.Version = version_;
  s.DaemonVersion = o_.Version;
  s.CoreVersion = core::VersionText();
  s.Selected = p_.Selected;
  s.AutoConnect = p_.AutoConnect;
  s.Routing = p_.Routing;
  s.Routing.Default = p_.Routing.Otherwise();
  s.State = std::string(WireText(state_));
  s.Error = failure_.Message;
  s.ErrorCode = failure_.Code;
  s.Refreshed = account_.refreshed;
  if (auto info = geo_->Info()) {
    s.Geosite = ipc::Geosite{info->version, info->updated, info->categories};
  }
  if (upd_) s.Update = upd_->Status();
  if (auto session = src_->Session()) {
    s.SignedIn = true;
    s.Email = session->Email;
  }
  if (login_) s.Login = login_->URL();
  if (const auto& me = account_.me) s.Access = accessOf(*me);
  if (const auto& device = account_.device) {
    s.Device = ipc::Device{device->ID, device->Name, device->WithinLimit};
  }

  std::map<std::string, const engine::Health*> health;
  for (const engine::Health& h : traffic_.health) health.emplace(h.tag, &h);
  bool connected = state_ == ConnectionState::kConnected;
  const corecfg::Server* fastest = nullptr;
  int64_t fastest_delay = 0;
  const corecfg::Server* selected = nullptr;
  const std::vector<corecfg::Server>& servers = account_.servers;
  for (size_t i = 0; i < servers.size(); ++i) {
    const corecfg::Server& server = servers[i];
    ipc::Server entry{server.name, std::nullopt, 0, ""};
    if (auto it = health.find(corecfg::Tag(int(i))); it != health.end()) {
      const engine::Health& h = *it->second;
      entry.Alive = h.alive;
      entry.Delay = h.delay;
      entry.Error = h.error;
      if (connected && h.alive && (fastest == nullptr || h.delay < fastest_delay)) {
        fastest = &server;
        fastest_delay = h.delay;
      }
    }
    if (!p_.Selected.empty() && server.name == p_.Selected && selected == nullptr)
      selected = &server;
    s.Servers.push_back(std::move(entry));
  }
  if (connected) {
    s.ConnectedAt = since_;
    s.Up = traffic_.up;
    s.Down = traffic_.down;
    if (selected != nullptr) {
      s.Active = selected->name;
    } else if (fastest != nullptr) {
      s.Active = fastest->name;
    } else if (!servers.empty()) {
      s.Active = servers.front().name;
    }
  }
  return s;
}

std::pair<uint64_t, base::Signal> Daemon::Changes() {
  std::lock_guard lock(mu_);
  return {version_, changed_};
}

}  // namespace ombrix::daemon
