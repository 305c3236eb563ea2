#include "apps/records.h"

#include <fmt/format.h>

namespace ombrix::apps {
namespace {

using base::Json;

// Reads optional members into fields; the first member of the wrong type is the failure.
struct Fields {
  const Json& obj;
  base::Error err;

  template <class T, class Out>
  void Take(base::Result<std::optional<T>> r, Out& out) {
    if (!err.ok()) return;
    if (!r.ok()) {
      err = r.error();
    } else if (r->has_value()) {
      out = std::move(**r);
    }
  }
  void Text(std::string_view key, std::string& out) { Take(base::GetString(obj, key), out); }
  void Int(std::string_view key, int64_t& out) { Take(base::GetInt(obj, key), out); }
  void Flag(std::string_view key, bool& out) { Take(base::GetBool(obj, key), out); }
  void Time(std::string_view key, base::Time& out) { Take(base::GetTime(obj, key), out); }
};

base::Error NotAnObject(std::string_view what, const Json& j) {
  return base::Errorf("json: cannot unmarshal {} into Go value of type {}", j.type_name(), what);
}

base::Result<Artifact> ArtifactFromJson(const Json& j) {
  if (!j.is_object()) return NotAnObject("apps.Artifact", j);
  Artifact a;
  Fields in{j, {}};
  in.Text("id", a.ID);
  in.Text("kind", a.Kind);
  in.Text("arch", a.Arch);
  in.Text("variant", a.Variant);
  in.Text("file_name", a.FileName);
  in.Text("sha256", a.Sha256);
  in.Int("size_bytes", a.SizeBytes);
  in.Text("signature", a.Signature);
  in.Text("url", a.URL);
  if (!in.err.ok()) return in.err;
  return a;
}

bool Plain(std::string_view name) {
  if (name.empty() || name == "/" || name.front() == '.') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const base::Error& ErrNotFound = base::Sentinel("apps: package not found");
const base::Error& ErrVerification = base::Sentinel("apps: downloaded file failed verification");

std::optional<Artifact> Update::Artifact(std::string_view variant) const {
  for (const apps::Artifact& a : Artifacts) {
    if (variant.empty() || a.Variant == variant) return a;
  }
  return std::nullopt;
}

std::string FeedError::Text() const {
  if (Code.empty()) return fmt::format("apps: HTTP {}", Status);
  return fmt::format("apps: {} {}: {}", Status, Code, Message);
}

base::Error AsError(FeedError e) {
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Result<Update> UpdateFromJson(const Json& j) {
  if (!j.is_object()) return NotAnObject("apps.Update", j);
  Update u;
  Fields in{j, {}};
  in.Int("version_code", u.VersionCode);
  in.Text("version_name", u.VersionName);
  in.Text("channel", u.Channel);
  in.Text("changelog", u.Changelog);
  in.Time("published_at", u.PublishedAt);
  in.Flag("mandatory", u.Mandatory);
  if (!in.err.ok()) return in.err;
  if (const Json* list = base::Member(j, "artifacts"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return NotAnObject("[]apps.Artifact", *list);
    for (const Json& item : *list) {
      OMBRIX_ASSIGN_OR_RETURN(auto a, ArtifactFromJson(item));
      u.Artifacts.push_back(std::move(a));
    }
  }
  return u;
}

std::string FileName(const Artifact& a) {
  std::string name = a.FileName;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // The last element, as a path's base name: trailing slashes go first.
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos && name != "/") {
    name = name.substr(slash + 1);
  }
  if (Plain(name)) return name;
  return a.ID + "." + a.Kind;
}

}  // namespace ombrix::apps
