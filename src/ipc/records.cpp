#include "ipc/records.h"

#include <utility>

namespace ombrix::ipc {

using base::Json;
using base::SetIfSet;
using base::SetIfTimed;

bool Routing::UsesCategories() const {
  if (RU) return true;
  for (const Rule& r : Rules) {
    if (r.Kind == "category") return true;
  }
  return false;
}

Json ToJson(const Rule& r) {
  return Json{{"kind", r.Kind}, {"values", r.Values}, {"action", r.Action}};
}

Json ToJson(const Routing& r) {
  Json rules = Json::array();
  for (const Rule& rule : r.Rules) rules.push_back(ToJson(rule));
  Json j{{"rules", std::move(rules)}, {"ru", r.RU}};
  SetIfSet(j, "default", r.Default);
  return j;
}

Json ToJson(const Access& a) {
  Json j{{"active", a.Active},
         {"traffic_used", a.TrafficUsed},
         {"traffic_limit", a.TrafficLimit},
         {"device_limit", a.DeviceLimit},
         {"devices", a.Devices}};
  SetIfSet(j, "reason", a.Reason);
  SetIfSet(j, "plan", a.Plan);
  SetIfTimed(j, "expires_at", a.ExpiresAt);
  SetIfTimed(j, "resets_at", a.ResetsAt);
  return j;
}

Json ToJson(const Device& d) {
  return Json{{"id", d.ID}, {"name", d.Name}, {"within_limit", d.WithinLimit}};
}

Json ToJson(const Server& s) {
  Json j{{"name", s.Name}};
  if (s.Alive) j["alive"] = *s.Alive;
  SetIfSet(j, "delay_ms", s.Delay);
  SetIfSet(j, "error", s.Error);
  return j;
}

Json ToJson(const Geosite& g) {
  return Json{
      {"version", g.Version}, {"updated", g.Updated.RFC3339()}, {"categories", g.Categories}};
}

Json ToJson(const Update& u) {
  Json j{{"installable", u.Installable}, {"page_url", u.PageURL}};
  SetIfSet(j, "version", u.Version);
  SetIfSet(j, "changelog", u.Changelog);
  SetIfSet(j, "mandatory", u.Mandatory);
  SetIfSet(j, "state", u.State);
  SetIfSet(j, "progress", double(u.Progress));
  SetIfSet(j, "error", u.Error);
  SetIfTimed(j, "checked", u.Checked);
  return j;
}

Json ToJson(const Status& s) {
  Json servers = Json::array();
  for (const Server& srv : s.Servers) servers.push_back(ToJson(srv));
  Json j{{"version", s.Version},
         {"daemon_version", s.DaemonVersion},
         {"core_version", s.CoreVersion},
         {"signed_in", s.SignedIn},
         {"servers", std::move(servers)},
         {"selected", s.Selected},
         {"auto_connect", s.AutoConnect},
         {"state", s.State},
         {"up", s.Up},
         {"down", s.Down},
         {"routing", ToJson(s.Routing)}};
  SetIfSet(j, "email", s.Email);
  SetIfSet(j, "login", s.Login);
  if (s.Access) j["access"] = ToJson(*s.Access);
  if (s.Device) j["device"] = ToJson(*s.Device);
  SetIfSet(j, "active", s.Active);
  SetIfTimed(j, "connected_at", s.ConnectedAt);
  SetIfSet(j, "error", s.Error);
  SetIfSet(j, "error_code", s.ErrorCode);
  SetIfTimed(j, "refreshed", s.Refreshed);
  if (s.Geosite) j["geosite"] = ToJson(*s.Geosite);
  if (s.Update) j["update"] = ToJson(*s.Update);
  return j;
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  if (s.Selected) j["selected"] = *s.Selected;
  if (s.AutoConnect) j["auto_connect"] = *s.AutoConnect;
  if (s.Routing) j["routing"] = ToJson(*s.Routing);
  return j;
}

namespace {

// A reader of a record of `type`; a value that is neither an object nor null is a failure.
base::JsonReader ReaderOf(const Json& j, std::string_view type) {
  base::JsonReader in(j);
  if (!j.is_object() && !j.is_null()) {
    in.Keep(base::Errorf("json: cannot unmarshal {} into value of type {}",
                         j.is_array()    ? "array"
                         : j.is_string() ? "string"
                                         : "value",
                         type));
  }
  return in;
}

}  // namespace

base::Result<Rule> RuleFromJson(const Json& j) {
  Rule r;
  base::JsonReader in = ReaderOf(j, "Rule");
  in.Read("kind", r.Kind);
  in.Read("values", r.Values);
  in.Read("action", r.Action);
  return in.Done(std::move(r));
}

base::Result<Routing> RoutingFromJson(const Json& j) {
  Routing r;
  base::JsonReader in = ReaderOf(j, "Routing");
  in.DecodeList("rules", r.Rules, RuleFromJson);
  in.Read("ru", r.RU);
  in.Read("default", r.Default);
  return in.Done(std::move(r));
}

base::Result<Access> AccessFromJson(const Json& j) {
  Access a;
  base::JsonReader in = ReaderOf(j, "Access");
  in.Read("active", a.Active);
  in.Read("reason", a.Reason);
  in.Read("plan", a.Plan);
  in.Read("expires_at", a.ExpiresAt);
  in.Read("traffic_used", a.TrafficUsed);
  in.Read("traffic_limit", a.TrafficLimit);
  in.Read("resets_at", a.ResetsAt);
  in.Read("device_limit", a.DeviceLimit);
  in.Read("devices", a.Devices);
  return in.Done(std::move(a));
}

base::Result<Device> DeviceFromJson(const Json& j) {
  Device d;
  base::JsonReader in = ReaderOf(j, "Device");
  in.Read("id", d.ID);
  in.Read("name", d.Name);
  in.Read("within_limit", d.WithinLimit);
  return in.Done(std::move(d));
}

base::Result<Server> ServerFromJson(const Json& j) {
  Server s;
  base::JsonReader in = ReaderOf(j, "Server");
  in.Read("name", s.Name);
  in.Read("alive", s.Alive);
  in.Read("delay_ms", s.Delay);
  in.Read("error", s.Error);
  return in.Done(std::move(s));
}

base::Result<Geosite> GeositeFromJson(const Json& j) {
  Geosite g;
  base::JsonReader in = ReaderOf(j, "Geosite");
  in.Read("version", g.Version);
  in.Read("updated", g.Updated);
  in.Read("categories", g.Categories);
  return in.Done(std::move(g));
}

base::Result<Update> UpdateFromJson(const Json& j) {
  Update u;
  base::JsonReader in = ReaderOf(j, "Update");
  in.Read("version", u.Version);
  in.Read("changelog", u.Changelog);
  in.Read("mandatory", u.Mandatory);
  in.Read("installable", u.Installable);
  in.Read("page_url", u.PageURL);
  in.Read("state", u.State);
  in.Read("progress", u.Progress);
  in.Read("error", u.Error);
  in.Read("checked", u.Checked);
  return in.Done(std::move(u));
}

base::Result<Status> StatusFromJson(const Json& j) {
  Status s;
  base::JsonReader in = ReaderOf(j, "Status");
  in.Read("version", s.Version);
  in.Read("daemon_version", s.DaemonVersion);
  in.Read("core_version", s.CoreVersion);
  in.Read("signed_in", s.SignedIn);
  in.Read("email", s.Email);
  in.Read("login", s.Login);
  in.Decode("access", s.Access, AccessFromJson);
  in.Decode("device", s.Device, DeviceFromJson);
  in.DecodeList("servers", s.Servers, ServerFromJson);
  in.Read("selected", s.Selected);
  in.Read("auto_connect", s.AutoConnect);
  in.Read("state", s.State);
  in.Read("active", s.Active);
  in.Read("connected_at", s.ConnectedAt);
  in.Read("up", s.Up);
  in.Read("down", s.Down);
  in.Read("error", s.Error);
  in.Read("error_code", s.ErrorCode);
  in.Read("refreshed", s.Refreshed);
  std::optional<Routing> routing;
  in.Decode("routing", routing, RoutingFromJson);
  if (routing) s.Routing = std::move(*routing);
  in.Decode("geosite", s.Geosite, GeositeFromJson);
  in.Decode("update", s.Update, UpdateFromJson);
  return in.Done(std::move(s));
}

base::Result<Settings> SettingsFromJson(const Json& j) {
  Settings s;
  base::JsonReader in = ReaderOf(j, "Settings");
  in.Read("selected", s.Selected);
  in.Read("auto_connect", s.AutoConnect);
  in.Decode("routing", s.Routing, RoutingFromJson);
  return in.Done(std::move(s));
}

}  // namespace ombrix::ipc
