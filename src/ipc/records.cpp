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

// Reads the members of one object, keeping the first failure. Absent and null members leave
// the field as it was.
class Reader {
 public:
  Reader(const Json& j, std::string_view type) : j_(j) {
    if (!j.is_object() && !j.is_null()) {
      err_ = base::Errorf("json: cannot unmarshal {} into value of type {}",
                          j.is_array()    ? "array"
                          : j.is_string() ? "string"
                                          : "value",
                          type);
    }
  }

  template <class T, class Getter>
  void Read(std::string_view key, T& out, Getter get) {
    if (!err_.ok() || !j_.is_object()) return;
    auto v = get(j_, key);
    if (!v.ok()) {
      err_ = v.error();
    } else if (v->has_value()) {
      out = T(std::move(**v));
    }
  }
  void Str(std::string_view key, std::string& out) { Read(key, out, base::GetString); }
  void Bool(std::string_view key, bool& out) { Read(key, out, base::GetBool); }
  void Int(std::string_view key, int64_t& out) { Read(key, out, base::GetInt); }
  void Time(std::string_view key, base::Time& out) { Read(key, out, base::GetTime); }
  template <class T>
  void Opt(std::string_view key, std::optional<T>& out) {
    if (!err_.ok() || !j_.is_object()) return;
    const Json* v = base::Member(j_, key);
    if (v == nullptr || v->is_null()) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) return Fail(*v, key, "bool");
      out = v->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v->is_string()) return Fail(*v, key, "string");
      out = v->get<std::string>();
    }
  }
  template <class T, class Decode>
  void Object(std::string_view key, std::optional<T>& out, Decode decode) {
    if (!err_.ok() || !j_.is_object()) return;
    const Json* v = base::Member(j_, key);
    if (v == nullptr || v->is_null()) return;
    auto r = decode(*v);
    if (!r.ok()) {
      err_ = r.error();
    } else {
      out = std::move(*r);
    }
  }
  template <class T, class Decode>
  void List(std::string_view key, std::vector<T>& out, Decode decode) {
    if (!err_.ok() || !j_.is_object()) return;
    const Json* v = base::Member(j_, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return Fail(*v, key, "array");
    out.clear();
    for (const Json& item : *v) {
      auto r = decode(item);
      if (!r.ok()) {
        err_ = r.error();
        return;
      }
      out.push_back(std::move(*r));
    }
  }
  void Strings(std::string_view key, std::vector<std::string>& out) {
    List(key, out, [&](const Json& item) -> base::Result<std::string> {
      if (!item.is_string()) {
        return base::Errorf("json: cannot unmarshal {} into field {} of type string",
                            item.type_name(), key);
      }
      return item.get<std::string>();
    });
  }

  template <class T>
  base::Result<T> Done(T value) {
    if (!err_.ok()) return err_;
    return value;
  }

 private:
  void Fail(const Json& v, std::string_view key, std::string_view want) {
    err_ = base::Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key,
                        want);
  }
  const Json& j_;
  base::Error err_;
};

}  // namespace

base::Result<Rule> RuleFromJson(const Json& j) {
  Rule r;
  Reader in(j, "Rule");
  in.Str("kind", r.Kind);
  in.Strings("values", r.Values);
  in.Str("action", r.Action);
  return in.Done(std::move(r));
}

base::Result<Routing> RoutingFromJson(const Json& j) {
  Routing r;
  Reader in(j, "Routing");
  in.List("rules", r.Rules, RuleFromJson);
  in.Bool("ru", r.RU);
  in.Str("default", r.Default);
  return in.Done(std::move(r));
}

base::Result<Access> AccessFromJson(const Json& j) {
  Access a;
  Reader in(j, "Access");
  in.Bool("active", a.Active);
  in.Str("reason", a.Reason);
  in.Str("plan", a.Plan);
  in.Time("expires_at", a.ExpiresAt);
  in.Int("traffic_used", a.TrafficUsed);
  in.Int("traffic_limit", a.TrafficLimit);
  in.Time("resets_at", a.ResetsAt);
  in.Int("device_limit", a.DeviceLimit);
  in.Int("devices", a.Devices);
  return in.Done(std::move(a));
}

base::Result<Device> DeviceFromJson(const Json& j) {
  Device d;
  Reader in(j, "Device");
  in.Str("id", d.ID);
  in.Str("name", d.Name);
  in.Bool("within_limit", d.WithinLimit);
  return in.Done(std::move(d));
}

base::Result<Server> ServerFromJson(const Json& j) {
  Server s;
  Reader in(j, "Server");
  in.Str("name", s.Name);
  in.Opt("alive", s.Alive);
  in.Int("delay_ms", s.Delay);
  in.Str("error", s.Error);
  return in.Done(std::move(s));
}

base::Result<Geosite> GeositeFromJson(const Json& j) {
  Geosite g;
  Reader in(j, "Geosite");
  in.Str("version", g.Version);
  in.Time("updated", g.Updated);
  in.Int("categories", g.Categories);
  return in.Done(std::move(g));
}

base::Result<Update> UpdateFromJson(const Json& j) {
  Update u;
  Reader in(j, "Update");
  in.Str("version", u.Version);
  in.Str("changelog", u.Changelog);
  in.Bool("mandatory", u.Mandatory);
  in.Bool("installable", u.Installable);
  in.Str("page_url", u.PageURL);
  in.Str("state", u.State);
  in.Read("progress", u.Progress,
          [](const Json& o, std::string_view key) -> base::Result<std::optional<float>> {
            const Json* v = base::Member(o, key);
            if (v == nullptr || v->is_null()) return std::optional<float>();
            if (!v->is_number()) {
              return base::Errorf("json: cannot unmarshal {} into field progress of type float32",
                                  v->type_name());
            }
            return std::optional<float>(v->get<float>());
          });
  in.Str("error", u.Error);
  in.Time("checked", u.Checked);
  return in.Done(std::move(u));
}

base::Result<Status> StatusFromJson(const Json& j) {
  Status s;
  Reader in(j, "Status");
  in.Read("version", s.Version, base::GetUint);
  in.Str("daemon_version", s.DaemonVersion);
  in.Str("core_version", s.CoreVersion);
  in.Bool("signed_in", s.SignedIn);
  in.Str("email", s.Email);
  in.Str("login", s.Login);
  in.Object("access", s.Access, AccessFromJson);
  in.Object("device", s.Device, DeviceFromJson);
  in.List("servers", s.Servers, ServerFromJson);
  in.Str("selected", s.Selected);
  in.Bool("auto_connect", s.AutoConnect);
  in.Str("state", s.State);
  in.Str("active", s.Active);
  in.Time("connected_at", s.ConnectedAt);
  in.Int("up", s.Up);
  in.Int("down", s.Down);
  in.Str("error", s.Error);
  in.Str("error_code", s.ErrorCode);
  in.Time("refreshed", s.Refreshed);
  std::optional<Routing> routing;
  in.Object("routing", routing, RoutingFromJson);
  if (routing) s.Routing = std::move(*routing);
  in.Object("geosite", s.Geosite, GeositeFromJson);
  in.Object("update", s.Update, UpdateFromJson);
  return in.Done(std::move(s));
}

base::Result<Settings> SettingsFromJson(const Json& j) {
  Settings s;
  Reader in(j, "Settings");
  in.Opt("selected", s.Selected);
  in.Opt("auto_connect", s.AutoConnect);
  in.Object("routing", s.Routing, RoutingFromJson);
  return in.Done(std::move(s));
}

}  // namespace ombrix::ipc
