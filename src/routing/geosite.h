// The domain-category catalogue: keeps "dlc.dat" in the asset folder current from the
// published release, verified against its SHA-256 checksum, and tells which categories (and
// which attributes within them) exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "http/client.h"
#include "routing/rules.h"

namespace ombrix::routing {

inline constexpr size_t kMaxSumSize = 4096;
inline constexpr size_t kMaxGeositeSize = 32 << 20;
inline constexpr auto kGeositeMaxAge = std::chrono::hours(24);
// The schedule the service runs: a check at start and then hourly, each update limited.
inline constexpr auto kGeositeCheckInterval = std::chrono::hours(1);
inline constexpr auto kGeositeUpdateLimit = std::chrono::seconds(120);

// The release file's default URL: the latest release on the host of the build setting.
std::string DefaultGeositeSource();

// What the status shows of a loaded catalogue.
struct GeositeInfo {
  std::string version;
  base::Time updated;
  int64_t categories = 0;

  friend bool operator==(const GeositeInfo&, const GeositeInfo&) = default;
};

// The outcome of one Update: whether the catalogue changed, and the problem if any. Both can
// be set: the new file is in place but its record could not be written.
struct GeositeUpdate {
  bool changed = false;
  base::Error err;
};

class Geosite {
 public:
  // Set before the first Update and not changed afterwards.
  std::filesystem::path dir;
  http::Client client;
  std::string source;
  std::function<base::Time()> now = [] { return base::Time::Now(); };

  // The catalogue currently loaded, or null. A loaded catalogue is never modified.
  std::shared_ptr<const Catalogue> Categories() const;
  // Version, time of the last confirmation and number of categories; empty without a catalogue.
  std::optional<GeositeInfo> Info() const;
  // True without a catalogue or when the release was last confirmed more than a day ago.
  bool Due() const;
  // Fetches the latest release when its checksum differs from the installed one.
  GeositeUpdate Update(const base::Context& ctx);

 private:
  struct GeositeMeta {
    std::string version;
    std::string sha256;
    base::Time updated;
  };
  friend std::shared_ptr<Geosite> OpenGeosite(const std::filesystem::path& folder);

  base::Result<std::string> Release(const base::Context& ctx, const std::string& url) const;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& url,
                                size_t limit) const;
  base::Error SaveMeta(const std::string& version, const std::string& sum, base::Time when);

  std::mutex update_mu_;  // one Update at a time
  mutable std::mutex mu_;  // guards meta_ and cats_
  GeositeMeta meta_;
  std::shared_ptr<const Catalogue> cats_;
};

// The catalogue of `folder`: "dlc.dat" and its record "dlc.json" when they are there and
// valid, otherwise none yet. Never fails.
std::shared_ptr<Geosite> OpenGeosite(const std::filesystem::path& folder);

// Helpers of the catalogue, exposed for its tests.
namespace detail {
// The first white-space-separated word when it is 64 hexadecimal digits, lower-cased.
std::optional<std::string> ParseSum(std::string_view text);
// The category names (lower case) with the attribute names (lower case) of their domains.
base::Result<std::shared_ptr<const Catalogue>> ParseGeosite(std::string_view bytes);
// Atomic replacement of `path` (its folder created when missing), mode 0644.
base::Error WriteFile(const std::filesystem::path& path, std::string_view bytes);
}  // namespace detail

}  // namespace ombrix::routing
