// The installation of a release: its files are picked, downloaded into a fresh update folder
// with progress reports at most four times a second, and handed to the installer.
#include <fmt/format.h>

#include <set>

#include "base/file.h"
#include "update/updater.h"

namespace ombrix::update {

using namespace std::chrono_literals;

base::Error Updater::Fresh(const std::vector<apps::Artifact>& picked) {
  // An unfinished download of these very files stays, so that it goes on where it stopped;
  // everything else goes.
  std::set<std::string> keep;
  for (const apps::Artifact& a : picked) keep.insert(apps::FileName(a) + ".part");
  std::error_code ec;
  if (std::filesystem::is_directory(dir_, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      if (keep.count(entry.path().filename().string()) != 0 && entry.is_regular_file()) continue;
      std::filesystem::remove_all(entry.path(), ec);
      if (ec) return base::Errorf("remove {}: {}", entry.path().string(), ec.message());
    }
  } else {
    std::filesystem::remove_all(dir_, ec);
  }
  if (ec) return base::Errorf("update folder {}: {}", dir_.string(), ec.message());
  OMBRIX_RETURN_IF_ERROR(base::MakeDirs(dir_, 0700));
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  if (ec) return base::Errorf("update folder {}: {}", dir_.string(), ec.message());
  return {};
}

base::Error Updater::install(const base::Context& ctx, const apps::Update& release) {
  std::vector<apps::Artifact> picked;
  int64_t total = 0;
  for (const std::string& variant : inst_->Variants()) {
    auto a = release.Artifact(variant);
    if (!a) return base::Errorf("в релизе {} нет файла {}", release.version_name, variant);
    total += a->size_bytes;
    picked.push_back(std::move(*a));
  }
  if (total <= 0) total = 1;

  // Claim has published "downloading" already.
  OMBRIX_RETURN_IF_ERROR(Fresh(picked));

  std::vector<std::filesystem::path> paths;
  std::string files;
  int64_t before = 0;
  Clock::time_point last = progress_clock_();
  for (const apps::Artifact& a : picked) {
    auto progress = [&](int64_t done, int64_t) {
      Clock::time_point now = progress_clock_();
      if (now - last < 250ms) return;
      last = now;
      float share = float(double(before + done) / double(total));
      set([share](ipc::Update& st) { st.progress = share; });
    };
    auto path = client_.Download(ctx, dir_, progress, a);
    if (!path.ok()) return base::Error::Wrap("скачивание", path.error());
    before += a.size_bytes;
    files += (files.empty() ? "" : " ") + path->string();
    paths.push_back(std::move(*path));
  }

  set([](ipc::Update& st) {
    st.state = "installing";
    st.progress = 1;
  });
  log_->Info("installing update", "version", release.version_name, "files", "[" + files + "]");
  std::string version = release.version_name;
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  if (auto err = inst_->Install(paths, version); !err.ok()) {
    return base::Error::Wrap("установка", err);
  }
  return {};
}

}  // namespace ombrix::update
