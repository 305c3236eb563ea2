// The release feed's records: the answer to an update query and the files of a release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace ombrix::apps {

struct Artifact {
  std::string id;
  std::string kind;  // "exe", "zip", "deb", "tar.gz", ...
  std::string arch;
  std::string variant;    // may be empty
  std::string file_name;  // suggested local name; see FileName()
  std::string sha256;     // 64 hexadecimal digits
  int64_t size_bytes = 0;
  std::string signature;  // standard base64 of the Ed25519 signature of the raw digest
  std::string url;        // must be on the feed's own origin

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Update {
  int64_t version_code = 0;
  std::string version_name;  // possibly with a leading "v"
  std::string channel;
  std::string changelog;
  base::Time published_at;
  bool mandatory = false;
  std::vector<apps::Artifact> artifacts;  // never empty in an answer Check returns

  // The first artifact whose variant is `variant`; for an empty variant, the first one.
  std::optional<apps::Artifact> Artifact(std::string_view variant) const;
};

// A failure answer of the feed. It travels as the payload of the Error that AsError makes.
struct FeedError {
  long status = 0;
  std::string code;
  std::string message;

  // "apps: 403 forbidden: no such channel", or "apps: HTTP 403" without a code.
  std::string Text() const;
};
base::Error AsError(FeedError e);

// The feed does not know the application.
extern const base::Error& ErrNotFound;
// Wrapped by every verification failure of a download.
extern const base::Error& ErrVerification;

base::Result<Update> UpdateFromJson(const base::Json& j);

// The local name of an artifact's file: the last path element of its file name when that is
// plain (ASCII letters, digits, "-", "." and "_", not starting with "."), else id.kind.
std::string FileName(const Artifact& a);

}  // namespace ombrix::apps
