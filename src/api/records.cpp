#include "api/records.h"

#include <charconv>
#include <chrono>
#include <climits>

#include "base/json_full.h"
#include "base/strings.h"

namespace ombrix::api {
namespace {

using base::Json;

base::Error NotAnObject(const Json& j, std::string_view what) {
  return base::Errorf("json: cannot unmarshal {} into value of type {}", j.type_name(), what);
}

void ReadTraffic(const Json& j, Traffic& t, base::JsonReader& outer) {
  base::JsonReader r(j);
  r.Read("resets_at", t.resets_at);
  r.Read("up", t.up);
  r.Read("down", t.down);
  r.Read("limit", t.limit);
  outer.Keep(r.error());
}

void ReadAccess(const Json& j, Access& a, base::JsonReader& outer) {
  base::JsonReader r(j);
  r.Read("active", a.active);
  r.Read("reason", a.reason);
  r.Read("expires_at", a.expires_at);
  if (const Json* t = r.Object("traffic")) ReadTraffic(*t, a.traffic, r);
  r.Read("device_limit", a.device_limit);
  outer.Keep(r.error());
}

void ReadGrant(const Json& j, Grant& g, base::JsonReader& outer) {
  base::JsonReader r(j);
  r.Read("source", g.source);
  r.Read("tier_name", g.tier_name);
  r.Read("live", g.live);
  r.Read("expires_at", g.expires_at);
  outer.Keep(r.error());
}

void ReadDevice(const Json& j, Device& d, base::JsonReader& outer) {
  base::JsonReader r(j);
  r.Read("id", d.id);
  r.Read("name", d.name);
  r.Read("platform", d.platform);
  r.Read("up", d.up);
  r.Read("down", d.down);
  r.Read("last_seen_at", d.LastSeenAt);
  r.Read("created_at", d.created_at);
  r.Read("within_limit", d.within_limit);
  outer.Keep(r.error());
}

// Reads every element of a list; a null element is a zero record, anything else that is
// not an object is a failure.
template <class T, class ReadOne>
void ReadList(const Json* list, std::string_view key, std::vector<T>& out, base::JsonReader& r,
              ReadOne read_one) {
  if (list == nullptr) return;
  for (const Json& item : *list) {
    T record;
    if (item.is_object()) {
      read_one(item, record, r);
    } else if (!item.is_null()) {
      r.Keep(base::Errorf("json: cannot unmarshal {} into field {} of type object",
                          item.type_name(), key));
    }
    if (!r.error().ok()) return;
    out.push_back(std::move(record));
  }
}

// A decimal signed 64-bit integer with an optional sign and nothing else around it.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The latest Unix second a base::Time can carry (it counts nanoseconds in 64 bits), less a
// day so a zone offset added on formatting stays in range.
constexpr int64_t kLatestUnixSecond = INT64_MAX / 1'000'000'000 - 86'400;

}  // namespace

base::Result<Me> MeFromJson(const base::Json& j) {
  Me me;
  if (j.is_null()) return me;
  if (!j.is_object()) return NotAnObject(j, "object");
  base::JsonReader r(j);
  r.Read("account_id", me.account_id);
  if (const Json* a = r.Object("access")) ReadAccess(*a, me.access, r);
  ReadList(r.Array("devices"), "devices", me.devices, r, ReadDevice);
  ReadList(r.Array("grants"), "grants", me.grants, r, ReadGrant);
  if (!r.error().ok()) return r.error();
  return me;
}

base::Result<Device> DeviceFromJson(const base::Json& j) {
  Device d;
  if (j.is_null()) return d;
  if (!j.is_object()) return NotAnObject(j, "object");
  base::JsonReader r(j);
  ReadDevice(j, d, r);
  if (!r.error().ok()) return r.error();
  return d;
}

Usage ParseUsage(std::string_view header) {
  Usage u;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view piece = base::TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);

    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(piece.substr(0, eq));
    std::optional<int64_t> value = ParseDecimal(base::TrimSpace(piece.substr(eq + 1)));
    if (!value) continue;

    if (key == "upload") {
      u.upload = *value;
    } else if (key == "download") {
      u.download = *value;
    } else if (key == "total") {
      u.total = *value;
    } else if (key == "expire") {
      if (*value <= 0) {
        u.expire.reset();
      } else {
        std::chrono::sys_seconds at{std::chrono::seconds(std::min(*value, kLatestUnixSecond))};
        u.expire = base::Time::Local(at);
      }
    }
  }
  return u;
}

}  // namespace ombrix::api
