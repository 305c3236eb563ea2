#include "apps/records.h"

#include <fmt/format.h>

#include "base/json_full.h"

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
  in.Text("id", a.id);
  in.Text("kind", a.kind);
  in.Text("arch", a.arch);
  in.Text("variant", a.variant);
  in.Text("file_name", a.file_name);
  in.Text("sha256", a.sha256);
  in.Int("size_bytes", a.size_bytes);
  in.Text("signature", a.signature);
  in.Text("url", a.url);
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
  for (const apps::Artifact& a : artifacts) {
    if (variant.empty() || a.variant == variant) return a;
  }
  return std::nullopt;
}

std::string FeedError::Text() const {
  if (code.empty()) return fmt::format("apps: HTTP {}", status);
  return fmt::format("apps: {} {}: {}", status, code, message);
}

base::Error AsError(FeedError e) {
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Result<Update> UpdateFromJson(const Json& j) {
  if (!j.is_object()) return NotAnObject("apps.Update", j);
  Update u;
  Fields in{j, {}};
  in.Int("version_code", u.version_code);
  in.Text("version_name", u.version_name);
  in.Text("channel", u.channel);
  in.Text("changelog", u.changelog);
  in.Time("published_at", u.published_at);
  in.Flag("mandatory", u.mandatory);
  if (!in.err.ok()) return in.err;
  if (const Json* list = base::Member(j, "artifacts"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return NotAnObject("[]apps.Artifact", *list);
    for (const Json& item : *list) {
      OMBRIX_ASSIGN_OR_RETURN(auto a, ArtifactFromJson(item));
      u.artifacts.push_back(std::move(a));
    }
  }
  return u;
}

std::string FileName(const Artifact& a) {
  std::string name = a.file_name;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // The last element, as a path's base name: trailing slashes go first.
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos && name != "/") {
    name = name.substr(slash + 1);
  }
  if (Plain(name)) return name;
  return a.id + "." + a.kind;
}

}  // namespace ombrix::apps
