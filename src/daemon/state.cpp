/*
 * Keeps the daemon's record between runs as one JSON file, with the sign-in tokens inside it
 * encrypted. Store::Load reads the file and has DecodePersisted build the record; Store::Save has
 * EncodePersisted write it and replaces the file atomically. In the record the session is only
 * sealed text: SetSession passes tokens through Sealer::Seal, and OpenSession reverses that
 * through Unseal. Both depend on a key file that sealing may create and opening may not. Nothing
 * here takes a lock, so callers must keep changes to a record and its saving in order.
 */
#include "daemon/state.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_full.h"

namespace ombrix::daemon {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

namespace {
constexpr std::string_view kSealPrefix = "aesgcm:";
}

fs::path StateDir() {
  const char* env = std::getenv(kStateEnv);
  return env != nullptr && *env != '\0' ? fs::path(env) : fs::path(kDefaultStateDir);
}

base::Error ProtectStateDir(const fs::path& dir) {
  // The parent comes first, so /var/lib/ombrix is handled before /var/lib/ombrix/connect, while
  // /var/lib keeps its own mode.
  for (const fs::path& folder : {dir.parent_path(), dir}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::Errorf("mkdir {}: {}", folder.string(), ec.message());
    (void)::chown(folder.c_str(), 0, 0);
    // The mode is set separately because creation is subject to the umask and leaves folders that
    // already exist as they were.
    if (::chmod(folder.c_str(), 0755) != 0) {
      return base::Errorf("chmod {}: {}", folder.string(), std::strerror(errno));
    }
  }
  return {};
}

base::Result<std::string> Sealer::Key(bool create) const {
  auto existing = base::ReadFile(key_path_);
  if (existing.ok()) {
    // A key of the wrong size is reported and left in place; a new one could not open what was
    // sealed before.
    if (existing->size() != 32) return base::Errorf("seal key {}: wrong size", key_path_.string());
    return existing;
  }
  // Only a missing file leads to a new key, and only when the caller allows it. A file that exists
  // but cannot be read is an error, so it is not overwritten.
  if (!create || !existing.error().Is(base::ErrNotExist)) return existing.error();
  OMBRIX_RETURN_IF_ERROR(base::MakeDirs(key_path_.parent_path(), 0700));
  std::string fresh = base::RandomBytes(32);
  // The key is stored before it is handed out, so no session is sealed under a key that failed to
  // reach the disk.
  OMBRIX_RETURN_IF_ERROR(base::WriteFileAtomic(key_path_, fresh, 0600, ".seal-"));
  return fresh;
}

base::Result<std::string> Sealer::Seal(std::string_view bytes) const {
  auto k = Key(true);
  if (!k.ok()) return base::Error::Wrap("seal", k.error());
  auto sealed = base::SealAesGcm(*k, bytes);
  if (!sealed.ok()) return base::Error::Wrap("seal", sealed.error());
  return std::string(kSealPrefix) + base::Base64(*sealed);
}

base::Result<std::string> Sealer::Unseal(std::string_view text) const {
  if (text.substr(0, kSealPrefix.size()) != kSealPrefix) {
    return base::Error::New("unseal: not a sealed session of this machine");
  }
  auto blob = base::DecodeBase64(text.substr(kSealPrefix.size()));
  if (!blob.ok()) return base::Error::Wrap("unseal", blob.error());
  // Opening never makes a key, since a fresh one could not match the existing sealed text.
  auto k = Key(false);
  if (!k.ok()) return base::Error::Wrap("unseal", k.error());
  auto plain = base::OpenAesGcm(*k, *blob);
  if (!plain.ok()) return base::Error::Wrap("unseal", plain.error());
  return plain;
}

// Treats a session that cannot be opened like no session at all; callers that need the difference
// use OpenSession.
std::optional<auth::Tokens> Persisted::Session(const Sealer& sealer) const {
  auto opened = OpenSession(sealer);
  return opened.ok() ? *opened : std::nullopt;
}

base::Result<std::optional<auth::Tokens>> Persisted::OpenSession(const Sealer& sealer) const {
  // No stored session is a success without a value, so the key file is not touched.
  if (session.empty()) return std::optional<auth::Tokens>();
  OMBRIX_ASSIGN_OR_RETURN(auto plain, sealer.Unseal(session));
  // A parser's complaint may quote the plain text, so the reason stays generic.
  auto tokens = auth::DecodeTokens(plain);
  if (!tokens.ok()) return base::Error::New("unseal: the opened session is not a token set");
  return std::optional<auth::Tokens>(std::move(*tokens));
}

base::Error Persisted::SetSession(const Sealer& sealer, const std::optional<auth::Tokens>& t) {
  if (!t) {
    session.clear();
    return {};
  }
  auto sealed = sealer.Seal(auth::EncodeTokens(*t));
  if (!sealed.ok()) {
    // The previous session is dropped too, so a failed replacement does not leave old tokens in
    // the record.
    session.clear();
    return sealed.error();
  }
  session = *sealed;
  return {};
}

std::string NewInstallID() { return "desk-" + base::Base64URL(base::RandomBytes(24)); }

std::string EncodePersisted(const Persisted& p) {
  Ordered j;
  j["install_id"] = p.install_id;
  // Empty strings are left out, and DecodePersisted turns a missing member back into an empty
  // string, so the round trip holds. The two flags are written even when false.
  if (!p.device_id.empty()) j["device_id"] = p.device_id;
  if (!p.session.empty()) j["session"] = p.session;
  if (!p.selected.empty()) j["selected"] = p.selected;
  j["auto_connect"] = p.auto_connect;
  j["was_connected"] = p.was_connected;
  Ordered rules = Ordered::array();
  for (const ipc::Rule& r : p.routing.rules) {
    Ordered rule;
    rule["kind"] = r.kind;
    rule["values"] = r.values;
    rule["action"] = r.action;
    rules.push_back(std::move(rule));
  }
  Ordered routing;
  routing["rules"] = std::move(rules);
  routing["ru"] = p.routing.ru;
  if (!p.routing.default_action.empty()) routing["default"] = p.routing.default_action;
  j["routing"] = std::move(routing);
  // Saved servers keep the account's own member order.
  if (!p.servers.empty()) j["servers"] = Ordered::parse(p.servers, nullptr, false);
  return j.dump(2);
}

base::Result<Persisted> DecodePersisted(std::string_view text) {
  OMBRIX_ASSIGN_OR_RETURN(auto parsed, base::ParseJson(text));
  const base::Json& j = parsed;
  if (!j.is_object()) return base::Error::New("json: cannot unmarshal into value of type state");
  Persisted p;
  for (auto [key, field] :
       {std::pair{"install_id", &p.install_id}, std::pair{"device_id", &p.device_id},
        std::pair{"session", &p.session}, std::pair{"selected", &p.selected}}) {
    OMBRIX_ASSIGN_OR_RETURN(auto v, base::GetString(j, key));
    *field = v.value_or("");
  }
  for (auto [key, field] :
       {std::pair{"auto_connect", &p.auto_connect}, std::pair{"was_connected", &p.was_connected}}) {
    OMBRIX_ASSIGN_OR_RETURN(auto v, base::GetBool(j, key));
    *field = v.value_or(false);
  }
  if (const base::Json* routing = base::Member(j, "routing")) {
    OMBRIX_ASSIGN_OR_RETURN(auto r, ipc::RoutingFromJson(*routing));
    p.routing = std::move(r);
  }
  if (const base::Json* servers = base::Member(j, "servers"); servers && !servers->is_null()) {
    // Read the member again from an order-keeping parse, so the account's order survives.
    Ordered raw = Ordered::parse(text);
    // Member names match in any letter case. The exact name ends the search, so it wins over a
    // variant such as "Servers" wherever that stands; among variants alone, the last one that is
    // not null is kept.
    for (auto it = raw.begin(); it != raw.end(); ++it) {
      if (strcasecmp(it.key().c_str(), "servers") == 0 && !it->is_null()) {
        p.servers = it->dump();
        if (it.key() == "servers") break;
      }
    }
  }
  return p;
}

base::Result<Persisted> Store::Load() const {
  Persisted p;
  auto text = base::ReadFile(file_);
  if (!text.ok() && !text.error().Is(base::ErrNotExist)) return text.error();
  if (text.ok()) {
    OMBRIX_ASSIGN_OR_RETURN(auto decoded, DecodePersisted(*text));
    p = std::move(decoded);
  }
  // The new identity exists only in memory until the caller saves the record; without a save, the
  // next Load makes a different one.
  if (p.install_id.empty()) p.install_id = NewInstallID();
  return p;
}

base::Error Store::Save(const Persisted& p) const {
  std::string text = EncodePersisted(p);
  OMBRIX_RETURN_IF_ERROR(base::MakeDirs(file_.parent_path(), 0700));
  return base::WriteFileAtomic(file_, text, 0600, ".state-");
}

}  // namespace ombrix::daemon
