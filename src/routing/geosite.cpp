/*
 * Loads the category catalogue from disk and renews it from the published release. OpenGeosite
 * builds the object from the stored file and its record; Update then resolves the release,
 * compares checksums, downloads if they differ, verifies, writes the file, swaps the catalogue and
 * writes the record last. `update_mu_` is held for a whole Update and `mu_` only for short
 * accesses to `cats_` and `meta_`, so readers do not wait for the network. Where both are held,
 * `update_mu_` is taken first.
 */
#include "routing/geosite.h"

#include <fmt/format.h>

#include <cctype>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_full.h"
#include "base/strings.h"
#include "geodata/geodata.h"
#include "ombrix/build_settings.h"
#include "routing/normalize.h"

namespace ombrix::routing {
namespace {

constexpr std::string_view kSumSuffix = ".sha256sum";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last path segment before the file name: ".../download/R/dlc.dat" gives "R".
std::string VersionOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view path = url.substr(scheme == std::string_view::npos ? 0 : scheme + 3);
  path = path.substr(0, path.find_first_of("?#"));
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return "";
  path.remove_prefix(slash);  // drop the host
  size_t last = path.rfind('/');
  // `path` starts with a slash here, so 0 means the file lies directly under the host and no
  // segment precedes it.
  if (last == std::string_view::npos || last == 0) return "";
  // For "/d/R/dlc.dat" `last` is 4 and `before` is 2, which leaves the one character "R".
  size_t before = path.rfind('/', last - 1);
  return std::string(path.substr(before + 1, last - before - 1));
}

}  // namespace

std::string DefaultGeositeSource() {
  return fmt::format("https://{}/v2fly/domain-list-community/releases/latest/download/dlc.dat",
                     settings::kGeositeHost);
}

namespace detail {

std::optional<std::string> ParseSum(std::string_view text) {
  size_t begin = text.find_first_not_of(base::kAsciiSpace);
  if (begin == std::string_view::npos) return std::nullopt;
  // Without a space after the word the length is huge, and substr cuts it to the end of the text.
  std::string_view word = text.substr(begin, text.find_first_of(base::kAsciiSpace, begin) - begin);
  if (word.size() != 64) return std::nullopt;
  std::string sum;
  for (char c : word) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Lower case, because Update compares the sum as plain text.
    sum.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return sum;
}

base::Result<std::shared_ptr<const Catalogue>> ParseGeosite(std::string_view bytes) {
  auto categories = geodata::ParseCategoryAttributes(bytes);
  if (!categories.ok()) return base::Error::Wrap("dlc.dat", categories.error());
  // An empty result counts as a failure, so it cannot replace a loaded catalogue.
  if (categories->empty()) return base::Error::New("dlc.dat: no categories");
  auto cats = std::make_shared<Catalogue>();
  // Names that differ only in case share one key, and the later entry wins.
  for (const auto& c : *categories) {
    std::set<std::string> attrs;
    for (const auto& a : c.attributes) attrs.insert(Lower(a));
    (*cats)[Lower(c.name)] = std::move(attrs);
  }
  return std::shared_ptr<const Catalogue>(std::move(cats));
}

base::Error WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Errorf("mkdir {}: {}", path.parent_path().string(), ec.message());
  return base::WriteFileAtomic(path, bytes, 0644, ".tmp-");
}

}  // namespace detail

std::shared_ptr<Geosite> OpenGeosite(const std::filesystem::path& folder) {
  auto g = std::make_shared<Geosite>();
  g->dir = folder;
  g->source = DefaultGeositeSource();
  auto bytes = base::ReadFile(folder / "dlc.dat");
  if (!bytes.ok()) return g;
  auto loaded = detail::ParseGeosite(*bytes);
  if (!loaded.ok()) return g;
  g->cats_ = std::move(*loaded);

  auto text = base::ReadFile(folder / "dlc.json");
  // From here on the catalogue is usable even if the record is not. `meta_` then keeps its
  // defaults, no published sum matches it, and the next Update downloads the file again.
  if (!text.ok()) return g;
  auto json = base::ParseJson(*text);
  if (!json.ok() || !json->is_object()) return g;
  if (auto v = base::GetString(*json, "version"); v.ok() && *v) g->meta_.version = **v;
  if (auto v = base::GetString(*json, "sha256"); v.ok() && *v) g->meta_.sha256 = **v;
  if (auto v = base::GetTime(*json, "updated"); v.ok() && *v) g->meta_.updated = **v;
  return g;
}

std::shared_ptr<const Catalogue> Geosite::Categories() const {
  std::lock_guard lock(mu_);
  // The caller gets a share of its own, so its catalogue stays alive when Update swaps in another.
  return cats_;
}

std::optional<GeositeInfo> Geosite::Info() const {
  std::lock_guard lock(mu_);
  if (!cats_) return std::nullopt;
  return GeositeInfo{meta_.version, meta_.updated, static_cast<int64_t>(cats_->size())};
}

bool Geosite::Due() const {
  // Called before locking, so that a supplied clock does not run under `mu_`.
  base::Time at = now();
  std::lock_guard lock(mu_);
  if (!cats_) return true;
  // An age of exactly kGeositeMaxAge is not due yet.
  return meta_.updated.IsZero() || at.utc() - meta_.updated.utc() > kGeositeMaxAge;
}

GeositeUpdate Geosite::Update(const base::Context& ctx) {
  std::lock_guard one_at_a_time(update_mu_);
  // The address is resolved once, for the checksum, and the data file's address is derived from
  // the result. Both then belong to the same release even if a new one appears in between.
  auto sum_url = Release(ctx, source + std::string(kSumSuffix));
  if (!sum_url.ok()) return {false, sum_url.error()};
  auto sum_text = Get(ctx, *sum_url, kMaxSumSize);
  if (!sum_text.ok()) return {false, sum_text.error()};
  auto sum = detail::ParseSum(*sum_text);
  if (!sum) return {false, base::Error::New("dlc.dat: bad checksum file")};

  std::string url = *sum_url;
  // ".../R/dlc.dat.sha256sum" becomes ".../R/dlc.dat", and the version is "R".
  if (EndsWith(url, kSumSuffix)) url.resize(url.size() - kSumSuffix.size());
  std::string version = VersionOf(url);

  bool unchanged;
  {
    std::lock_guard lock(mu_);
    unchanged = cats_ && meta_.sha256 == *sum;
  }
  // The record is written even so: its new time is what stops Due from asking again.
  if (unchanged) return {false, SaveMeta(version, *sum, now())};

  auto bytes = Get(ctx, url, kMaxGeositeSize);
  if (!bytes.ok()) return {false, bytes.error()};
  // Checksum and parsing both come before the write, so a bad download changes neither the file
  // nor the loaded catalogue.
  if (base::Hex(base::Sha256(*bytes)) != *sum) {
    return {false, base::Error::New("dlc.dat: checksum mismatch")};
  }
  auto loaded = detail::ParseGeosite(*bytes);
  if (!loaded.ok()) return {false, loaded.error()};
  // The file goes before the record. If the process ends between the two, the old sum does not
  // match the release and the next Update fetches it again.
  if (auto err = detail::WriteFile(dir / "dlc.dat", *bytes); !err.ok()) return {false, err};
  {
    std::lock_guard lock(mu_);
    cats_ = std::move(*loaded);
  }
  // The catalogue has changed even if the record could not be written, so both may be reported.
  return {true, SaveMeta(version, *sum, now())};
}

base::Result<std::string> Geosite::Release(const base::Context& ctx, const std::string& url) const {
  OMBRIX_ASSIGN_OR_RETURN(auto answer, client.Do(ctx, http::Request{.method = "HEAD", .url = url}));
  // No redirect: the address asked for is already the final one.
  if (answer.status == 200) return url;
  if (answer.status < 300 || answer.status > 399) {
    return base::Errorf("{}: HTTP {}", url, answer.status);
  }
  if (answer.location.empty()) return base::Errorf("{}: redirect without a location", url);
  // A release published over https is fetched over https, wherever the redirect points.
  if (url.rfind("https://", 0) == 0 && answer.location.rfind("https://", 0) != 0) {
    return base::Errorf("{}: redirect to {} leaves https", url, answer.location);
  }
  // Only one hop is resolved here; Get follows any further ones.
  return answer.location;
}

base::Result<std::string> Geosite::Get(const base::Context& ctx, const std::string& url,
                                       size_t limit) const {
  auto answer = client.Do(ctx, http::Request{.url = url, .limit = limit, .follow_redirects = true});
  if (!answer.ok()) return answer.error();
  if (answer->status != 200) return base::Errorf("{}: HTTP {}", url, answer->status);
  // A body cut off at the limit is useless, so it is an error and not a short result.
  if (answer->truncated) return base::Errorf("{}: too large", url);
  return std::move(answer->body);
}

base::Error Geosite::SaveMeta(const std::string& version, const std::string& sum, base::Time when) {
  {
    // Memory is updated before the disk. If the write fails, this process still counts the release
    // as confirmed, while the next start reads the old record.
    std::lock_guard lock(mu_);
    meta_ = GeositeMeta{version, sum, when};
  }
  base::Json j = base::Json::object();
  j["version"] = version;
  j["sha256"] = sum;
  j["updated"] = when.RFC3339();
  return detail::WriteFile(dir / "dlc.json", base::Compact(j));
}

}  // namespace ombrix::routing
