// The state folder and the persisted record in its state.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "auth/tokens.h"
#include "base/json.h"
#include "base/result.h"
#include "ipc/records.h"

namespace ombrix::daemon {

inline constexpr const char* kStateEnv = "OMBRIX_CONNECT_STATE";
inline constexpr const char* kDefaultStateDir = "/var/lib/ombrix/connect";

// OMBRIX_CONNECT_STATE when set and not empty, else the system's state folder.
std::filesystem::path StateDir();

// Creates the folder and its parent and locks both down: owner root, mode 0755. A failure to
// change the owner is ignored; a failure to set the mode is returned.
base::Error ProtectStateDir(const std::filesystem::path& dir);

// Seals and opens the session with AES-256-GCM under a random 32-byte key kept owner-only in
// `key_path` (made on first use). The sealed text is "aesgcm:" and standard base64.
class Sealer {
 public:
  explicit Sealer(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}
  base::Result<std::string> Seal(std::string_view bytes) const;
  base::Result<std::string> Unseal(std::string_view text) const;

 private:
  base::Result<std::string> Key(bool create) const;
  std::filesystem::path key_path_;
};

// The record kept in state.json.
struct Persisted {
  std::string install_id;
  std::string device_id;
  std::string session;  // sealed token set
  std::string selected;
  bool auto_connect = false;
  bool was_connected = false;
  ipc::Routing routing;
  std::string servers;  // the account's server configurations as raw JSON; empty when none

  // The unsealed session; none when there is none or it cannot be opened or parsed.
  std::optional<auth::Tokens> Session(const Sealer& sealer) const;
  // The same, but a session that is there and cannot be opened or parsed is a failure that
  // says why. Its text never carries any of the session's bytes.
  base::Result<std::optional<auth::Tokens>> OpenSession(const Sealer& sealer) const;
  // Stores the sealed form, or removes the session when given none. When sealing fails the
  // session is emptied and the failure returned.
  base::Error SetSession(const Sealer& sealer, const std::optional<auth::Tokens>& tokens);

  friend bool operator==(const Persisted&, const Persisted&) = default;
};

// "desk-" and 32 characters of unpadded base64url from 24 random bytes.
std::string NewInstallID();

// Reads and writes one state file.
class Store {
 public:
  explicit Store(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& path() const { return file_; }

  // The record in the file (an empty one when there is no file), with an install identity
  // made when it has none. A file that does not parse is a failure and is left untouched.
  base::Result<Persisted> Load() const;
  // Replaces the file in one step with the record as two-space indented JSON.
  base::Error Save(const Persisted& p) const;

 private:
  std::filesystem::path file_;
};

// The JSON text of a record, exactly as Save writes it.
std::string EncodePersisted(const Persisted& p);
base::Result<Persisted> DecodePersisted(std::string_view text);

}  // namespace ombrix::daemon
