#include "api/records.h"

#include <charconv>
#include <chrono>
#include <climits>

namespace ombrix::api {
namespace {

using base::Json;

// Reads the members of one JSON object into a record. Missing and null members leave the
// field as it is; the first member of the wrong type is kept as the failure and later reads
// do nothing.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}

  void Text(std::string_view key, std::string& out) { Take(base::GetString(obj_, key), out); }
  void Flag(std::string_view key, bool& out) { Take(base::GetBool(obj_, key), out); }
  void Int(std::string_view key, int64_t& out) { Take(base::GetInt(obj_, key), out); }
  void Int(std::string_view key, std::optional<int64_t>& out) {
    Take(base::GetInt(obj_, key), out);
  }
  void Time(std::string_view key, base::Time& out) { Take(base::GetTime(obj_, key), out); }
  void Time(std::string_view key, std::optional<base::Time>& out) {
    Take(base::GetTime(obj_, key), out);
  }

  // The member when it holds a value of this kind; nullptr when it is missing, null or
  // (with a failure kept) of another kind.
  const Json* Object(std::string_view key) { return Nested(key, Json::value_t::object, "object"); }
  const Json* Array(std::string_view key) { return Nested(key, Json::value_t::array, "array"); }

  void Keep(base::Error err) {
    if (err_.ok()) err_ = std::move(err);
  }
  const base::Error& error() const { return err_; }

 private:
  template <class T, class Out>
  void Take(base::Result<std::optional<T>> r, Out& out) {
    if (!err_.ok()) return;
    if (!r.ok()) {
      err_ = r.error();
    } else if (r->has_value()) {
      out = std::move(**r);
    }
  }

  const Json* Nested(std::string_view key, Json::value_t kind, std::string_view want) {
    const Json* v = base::Member(obj_, key);
    if (!err_.ok() || v == nullptr || v->is_null()) return nullptr;
    if (v->type() != kind) {
      err_ = base::Errorf("json: cannot unmarshal {} into field {} of type {}", v->type_name(), key,
                          want);
      return nullptr;
    }
    return v;
  }

  const Json& obj_;
  base::Error err_;
};

base::Error NotAnObject(const Json& j, std::string_view what) {
  return base::Errorf("json: cannot unmarshal {} into value of type {}", j.type_name(), what);
}

void ReadTraffic(const Json& j, Traffic& t, Reader& outer) {
  Reader r(j);
  r.Time("resets_at", t.ResetsAt);
  r.Int("up", t.Up);
  r.Int("down", t.Down);
  r.Int("limit", t.Limit);
  outer.Keep(r.error());
}

void ReadAccess(const Json& j, Access& a, Reader& outer) {
  Reader r(j);
  r.Flag("active", a.Active);
  r.Text("reason", a.Reason);
  r.Time("expires_at", a.ExpiresAt);
  if (const Json* t = r.Object("traffic")) ReadTraffic(*t, a.Traffic, r);
  r.Int("device_limit", a.DeviceLimit);
  outer.Keep(r.error());
}

void ReadGrant(const Json& j, Grant& g, Reader& outer) {
  Reader r(j);
  r.Text("source", g.Source);
  r.Text("tier_name", g.TierName);
  r.Flag("live", g.Live);
  r.Time("expires_at", g.ExpiresAt);
  outer.Keep(r.error());
}

void ReadDevice(const Json& j, Device& d, Reader& outer) {
  Reader r(j);
  r.Text("id", d.ID);
  r.Text("name", d.Name);
  r.Text("platform", d.Platform);
  r.Int("up", d.Up);
  r.Int("down", d.Down);
  r.Time("last_seen_at", d.LastSeenAt);
  r.Time("created_at", d.CreatedAt);
  r.Flag("within_limit", d.WithinLimit);
  outer.Keep(r.error());
}

// Reads every element of a list; a null element is a zero record, anything else that is
// not an object is a failure.
template <class T, class ReadOne>
void ReadList(const Json* list, std::string_view key, std::vector<T>& out, Reader& r,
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

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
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
  Reader r(j);
  r.Text("account_id", me.AccountID);
  if (const Json* a = r.Object("access")) ReadAccess(*a, me.Access, r);
  ReadList(r.Array("devices"), "devices", me.Devices, r, ReadDevice);
  ReadList(r.Array("grants"), "grants", me.Grants, r, ReadGrant);
  if (!r.error().ok()) return r.error();
  return me;
}

base::Result<Device> DeviceFromJson(const base::Json& j) {
  Device d;
  if (j.is_null()) return d;
  if (!j.is_object()) return NotAnObject(j, "object");
  Reader r(j);
  ReadDevice(j, d, r);
  if (!r.error().ok()) return r.error();
  return d;
}

Usage parseUsage(std::string_view header) {
  Usage u;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view piece = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);

    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(piece.substr(0, eq));
    std::optional<int64_t> value = ParseDecimal(Trim(piece.substr(eq + 1)));
    if (!value) continue;

    if (key == "upload") {
      u.Upload = *value;
    } else if (key == "download") {
      u.Download = *value;
    } else if (key == "total") {
      u.Total = *value;
    } else if (key == "expire") {
      if (*value <= 0) {
        u.Expire.reset();
      } else {
        std::chrono::sys_seconds at{std::chrono::seconds(std::min(*value, kLatestUnixSecond))};
        u.Expire = base::Time::Local(at);
      }
    }
  }
  return u;
}

}  // namespace ombrix::api
