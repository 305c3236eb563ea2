// The installation of a release: its files are picked, downloaded into a fresh update folder
// with progress reports at most four times a second, and handed to the installer.
#include <fmt/format.h>

#include "base/file.h"
#include "update/updater.h"

namespace ombrix::update {

using namespace std::chrono_literals;

base::Error Updater::install(const base::Context& ctx, const apps::Update& release) {
  std::vector<apps::Artifact> picked;
  int64_t total = 0;
  for (const std::string& variant : inst_->Variants()) {
    auto a = release.Artifact(variant);
    if (!a) return base::Errorf("в релизе {} нет файла {}", release.VersionName, variant);
    total += a->SizeBytes;
    picked.push_back(std::move(*a));
  }
  if (total <= 0) total = 1;

  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) return base::Errorf("remove {}: {}", dir_.string(), ec.message());
  if (auto err = base::MakeDirs(dir_, 0700); !err.ok()) return err;
  set([](ipc::Update& st) {
    st.State = "downloading";
    st.Progress = 0;
  });

  std::vector<std::filesystem::path> paths;
  std::string files;
  int64_t before = 0;
  Clock::time_point last = Now();
  for (const apps::Artifact& a : picked) {
    auto progress = [&](int64_t done, int64_t) {
      Clock::time_point now = Now();
      if (now - last < 250ms) return;
      last = now;
      float share = float(double(before + done) / double(total));
      set([share](ipc::Update& st) { st.Progress = share; });
    };
    auto path = client_.Download(ctx, dir_, progress, a);
    if (!path.ok()) return base::Error::Wrap("скачивание", path.error());
    before += a.SizeBytes;
    files += (files.empty() ? "" : " ") + path->string();
    paths.push_back(std::move(*path));
  }

  set([](ipc::Update& st) {
    st.State = "installing";
    st.Progress = 1;
  });
  log_->Info("installing update", "version", release.VersionName, "files", "[" + files + "]");
  std::string version = release.VersionName;
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  if (auto err = inst_->Install(paths, version); !err.ok()) {
    return base::Error::Wrap("установка", err);
  }
  return {};
}

}  // namespace ombrix::update
