/*
 * Converts the local API's records to JSON and back. The writers put required keys in directly and
 * add the optional ones conditionally, while the readers fill a default record through a
 * JsonReader and finish with Done, which yields the record or the failure. Larger records are
 * built from smaller ones: Status and Settings both use the Routing pair, which in turn uses the
 * Rule pair. The key strings are repeated in each writer and its reader, so a key has to be
 * changed in both.
 */
#include "ipc/records.h"

#include <utility>

#include "base/json_full.h"

namespace ombrix::ipc {

using base::Json;
using base::SetIfSet;
using base::SetIfTimed;

// The `ru` flag alone is enough, even with no rules. Otherwise one rule of kind "category"
// decides, whatever its action or values.
bool Routing::UsesCategories() const {
  if (ru) return true;
  for (const Rule& r : rules) {
    if (r.kind == "category") return true;
  }
  return false;
}

Json ToJson(const Rule& r) {
  return Json{{"kind", r.kind}, {"values", r.values}, {"action", r.action}};
}

Json ToJson(const Routing& r) {
  // Starting from an explicit array keeps "rules" an array, written as [], when there are no
  // rules.
  Json rules = Json::array();
  for (const Rule& rule : r.rules) rules.push_back(ToJson(rule));
  Json j{{"rules", std::move(rules)}, {"ru", r.ru}};
  SetIfSet(j, "default", r.default_action);
  return j;
}

Json ToJson(const Access& a) {
  Json j{{"active", a.active},
         {"traffic_used", a.traffic_used},
         {"traffic_limit", a.traffic_limit},
         {"device_limit", a.device_limit},
         {"devices", a.devices}};
  SetIfSet(j, "reason", a.reason);
  SetIfSet(j, "plan", a.plan);
  SetIfTimed(j, "expires_at", a.expires_at);
  SetIfTimed(j, "resets_at", a.resets_at);
  return j;
}

Json ToJson(const Device& d) {
  return Json{{"id", d.id}, {"name", d.name}, {"within_limit", d.within_limit}};
}

Json ToJson(const Server& s) {
  Json j{{"name", s.name}};
  // `alive` has three states: unset leaves the key out, while true and false are both written.
  // Testing the value instead of its presence would lose the difference between a dead server and
  // one not yet known.
  if (s.alive) j["alive"] = *s.alive;
  SetIfSet(j, "delay_ms", s.delay);
  SetIfSet(j, "error", s.error);
  return j;
}

Json ToJson(const Geosite& g) {
  // The time is formatted unconditionally, so "updated" is present in every geosite object, unlike
  // the timestamps that go through SetIfTimed.
  return Json{
      {"version", g.version}, {"updated", g.updated.RFC3339()}, {"categories", g.categories}};
}

Json ToJson(const Update& u) {
  Json j{{"installable", u.installable}, {"page_url", u.page_url}};
  SetIfSet(j, "version", u.version);
  SetIfSet(j, "changelog", u.changelog);
  SetIfSet(j, "mandatory", u.mandatory);
  SetIfSet(j, "state", u.state);
  SetIfSet(j, "progress", double(u.progress));
  SetIfSet(j, "error", u.error);
  SetIfTimed(j, "checked", u.checked);
  return j;
}

// Routing is written in every status, even when it holds only defaults. Access, device, geosite
// and update are left out entirely when unset, not written as null.
Json ToJson(const Status& s) {
  Json servers = Json::array();
  for (const Server& srv : s.servers) servers.push_back(ToJson(srv));
  Json j{{"version", s.version},
         {"daemon_version", s.daemon_version},
         {"core_version", s.core_version},
         {"signed_in", s.signed_in},
         {"servers", std::move(servers)},
         {"selected", s.selected},
         {"auto_connect", s.auto_connect},
         {"state", s.state},
         {"up", s.up},
         {"down", s.down},
         {"routing", ToJson(s.routing)}};
  SetIfSet(j, "email", s.email);
  SetIfSet(j, "login", s.login);
  if (s.access) j["access"] = ToJson(*s.access);
  if (s.device) j["device"] = ToJson(*s.device);
  SetIfSet(j, "active", s.active);
  SetIfTimed(j, "connected_at", s.connected_at);
  SetIfSet(j, "error", s.error);
  SetIfSet(j, "error_code", s.error_code);
  SetIfTimed(j, "refreshed", s.refreshed);
  if (s.geosite) j["geosite"] = ToJson(*s.geosite);
  if (s.update) j["update"] = ToJson(*s.update);
  return j;
}

// Presence carries the meaning here, so a field is written whenever it is set, even to false or an
// empty string. With only auto_connect set to false the result is {"auto_connect": false}; with
// nothing set it is {}, because the value starts as an object.
Json ToJson(const Settings& s) {
  Json j = Json::object();
  if (s.selected) j["selected"] = *s.selected;
  if (s.auto_connect) j["auto_connect"] = *s.auto_connect;
  if (s.routing) j["routing"] = ToJson(*s.routing);
  return j;
}

namespace {

// A reader of a record of `type`; a value that is neither an object nor null is a failure.
base::JsonReader ReaderOf(const Json& j, std::string_view type) {
  base::JsonReader in(j);
  if (!j.is_object() && !j.is_null()) {
    // The failure is stored in the reader instead of being returned, so callers go on with their
    // reads and meet it in Done. An array given for a Rule yields "json: cannot unmarshal array
    // into value of type Rule"; numbers and booleans are both reported as "value".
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
  in.Read("kind", r.kind);
  in.Read("values", r.values);
  in.Read("action", r.action);
  // This is the function's only exit, so a failure kept by ReaderOf has to come out here in place
  // of the record. The other readers follow the same pattern, and returning `r` directly would
  // hide a bad input.
  return in.Done(std::move(r));
}

base::Result<Routing> RoutingFromJson(const Json& j) {
  Routing r;
  base::JsonReader in = ReaderOf(j, "Routing");
  // Each element is decoded by RuleFromJson and so gets its own type check: a 5 in the list fails
  // as a Rule, not as a Routing.
  in.DecodeList("rules", r.rules, RuleFromJson);
  in.Read("ru", r.ru);
  in.Read("default", r.default_action);
  return in.Done(std::move(r));
}

base::Result<Access> AccessFromJson(const Json& j) {
  Access a;
  base::JsonReader in = ReaderOf(j, "Access");
  in.Read("active", a.active);
  in.Read("reason", a.reason);
  in.Read("plan", a.plan);
  in.Read("expires_at", a.expires_at);
  in.Read("traffic_used", a.traffic_used);
  in.Read("traffic_limit", a.traffic_limit);
  in.Read("resets_at", a.resets_at);
  in.Read("device_limit", a.device_limit);
  in.Read("devices", a.devices);
  return in.Done(std::move(a));
}

base::Result<Device> DeviceFromJson(const Json& j) {
  Device d;
  base::JsonReader in = ReaderOf(j, "Device");
  in.Read("id", d.id);
  in.Read("name", d.name);
  in.Read("within_limit", d.within_limit);
  return in.Done(std::move(d));
}

base::Result<Server> ServerFromJson(const Json& j) {
  Server s;
  base::JsonReader in = ReaderOf(j, "Server");
  in.Read("name", s.name);
  // Reads into an optional, which lets the unset state left out by the writer survive a round
  // trip.
  in.Read("alive", s.alive);
  in.Read("delay_ms", s.delay);
  in.Read("error", s.error);
  return in.Done(std::move(s));
}

base::Result<Geosite> GeositeFromJson(const Json& j) {
  Geosite g;
  base::JsonReader in = ReaderOf(j, "Geosite");
  in.Read("version", g.version);
  in.Read("updated", g.updated);
  in.Read("categories", g.categories);
  return in.Done(std::move(g));
}

base::Result<Update> UpdateFromJson(const Json& j) {
  Update u;
  base::JsonReader in = ReaderOf(j, "Update");
  in.Read("version", u.version);
  in.Read("changelog", u.changelog);
  in.Read("mandatory", u.mandatory);
  in.Read("installable", u.installable);
  in.Read("page_url", u.page_url);
  in.Read("state", u.state);
  in.Read("progress", u.progress);
  in.Read("error", u.error);
  in.Read("checked", u.checked);
  return in.Done(std::move(u));
}

base::Result<Status> StatusFromJson(const Json& j) {
  Status s;
  base::JsonReader in = ReaderOf(j, "Status");
  in.Read("version", s.version);
  in.Read("daemon_version", s.daemon_version);
  in.Read("core_version", s.core_version);
  in.Read("signed_in", s.signed_in);
  in.Read("email", s.email);
  in.Read("login", s.login);
  in.Decode("access", s.access, AccessFromJson);
  in.Decode("device", s.device, DeviceFromJson);
  in.DecodeList("servers", s.servers, ServerFromJson);
  in.Read("selected", s.selected);
  in.Read("auto_connect", s.auto_connect);
  in.Read("state", s.state);
  in.Read("active", s.active);
  in.Read("connected_at", s.connected_at);
  in.Read("up", s.up);
  in.Read("down", s.down);
  in.Read("error", s.error);
  in.Read("error_code", s.error_code);
  in.Read("refreshed", s.refreshed);
  // Status holds its routing as a plain member, whereas this decoding step fills an optional. The
  // local bridges the two: when no routing was decoded, the default one in `s` stays in place.
  std::optional<Routing> routing;
  in.Decode("routing", routing, RoutingFromJson);
  if (routing) s.routing = std::move(*routing);
  in.Decode("geosite", s.geosite, GeositeFromJson);
  in.Decode("update", s.update, UpdateFromJson);
  return in.Done(std::move(s));
}

base::Result<Settings> SettingsFromJson(const Json& j) {
  Settings s;
  base::JsonReader in = ReaderOf(j, "Settings");
  in.Read("selected", s.selected);
  in.Read("auto_connect", s.auto_connect);
  // Here the target is itself optional, so no local is needed, and settings without a routing stay
  // distinct from settings that carry one with an empty rule list.
  in.Decode("routing", s.routing, RoutingFromJson);
  return in.Done(std::move(s));
}

}  // namespace ombrix::ipc
