// Client of the maker's release feed: asks whether a newer release exists and downloads a
// release's file with resumption, a strict same-origin rule and full verification (Ed25519
// signature of the digest first, then size and SHA-256) before the file gets its final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/records.h"
#include "base/context.h"
#include "base/result.h"
#include "http/client.h"
#include "http/url.h"

namespace ombrix::apps {

class Sha256Hash;

// The feed's platform name for this build.
#if defined(_WIN32)
inline constexpr const char* kPlatform = "windows";
#else
inline constexpr const char* kPlatform = "linux";
#endif
#if defined(__aarch64__)
inline constexpr const char* kArch = "arm64";
#else
inline constexpr const char* kArch = "amd64";
#endif

// Empty fields get their defaults in New.
struct Config {
  std::string identifier;
  std::string version;             // the running version, MAJOR.MINOR.PATCH
  std::string platform;            // default kPlatform
  std::string arch;                // default kArch
  std::vector<std::string> kinds;  // acceptable package kinds; empty: any
  std::string channel;             // default "stable"
  std::string base_url;            // default the build's feed; a trailing "/" is dropped
  std::string public_key;          // 32 raw bytes; default the build's release key
  http::Client http_client;        // its timeout is not used for downloads
  std::string user_agent;          // default "ombrix-relkit"
};

// Called as progress(bytes so far, total size).
using Progress = std::function<void(int64_t done, int64_t total)>;

class Client {
 public:
  static Client New(Config config);

  // The release the feed offers, or nullopt when there is nothing newer.
  base::Result<std::optional<Update>> Check(const base::Context& ctx) const;
  // Downloads `artifact` into `folder` and returns the verified file's path. An unfinished
  // download of the same file in that folder is continued.
  base::Result<std::filesystem::path> Download(const base::Context& ctx,
                                               const std::filesystem::path& folder,
                                               const Progress& progress,
                                               const Artifact& artifact) const;
  // Whether `url` has the feed's scheme and host (with port), exactly.
  base::Error SameOrigin(std::string_view url) const;

  const Config& config() const { return config_; }

 private:
  explicit Client(Config config);
  base::Error Fetch(const base::Context& ctx, int fd, const std::filesystem::path& part,
                    Sha256Hash& hash, int64_t& offset, const Progress& progress,
                    const Artifact& artifact) const;

  Config config_;
  std::optional<http::URL> base_;
};

}  // namespace ombrix::apps
