// Updater: asks the release feed at start and then hourly, publishes what it found as the
// status record's `update`, and on request downloads the release's files (with progress) and
// hands them to the installer, which replaces the programs and restarts the service.
//
// `mu_` guards the published state and the offered release; it is never held across a
// network call, a download or the installer's start, and OnChange runs after it is released.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apps/client.h"
#include "base/context.h"
#include "base/log.h"
#include "ipc/records.h"
#include "update/installer.h"

namespace ombrix::update {

class Updater {
 public:
  using Clock = std::chrono::steady_clock;

  // None when `version` (a leading "v" dropped) is not MAJOR.MINOR.PATCH: such a build does
  // not update. `feed` holds the feed settings that stay at the client's defaults when empty
  // (base URL, key, HTTP client); the rest is set here.
  static std::unique_ptr<Updater> New(std::string version, std::filesystem::path dir,
                                      std::shared_ptr<Installer> installer,
                                      std::shared_ptr<base::Logger> log,
                                      std::function<void()> on_change, apps::Config feed = {});

  // The published state with `installable` and `page_url` filled in.
  ipc::Update Status();
  // Checks now and then every hour until `ctx` ends.
  void Loop(const base::Context& ctx);
  base::Error Check(const base::Context& ctx);
  base::Error Install(const base::Context& ctx);
  // Install in two halves, for callers that answer before the download ends. Claim makes the
  // checks and marks the updater busy at once, so that a second request finds it so: it
  // returns the release to install, none when an installation already runs, or the failure.
  // Finish downloads and installs a release that Claim returned.
  base::Result<std::optional<apps::Update>> Claim();
  base::Error Finish(const base::Context& ctx, const apps::Update& release);
  // Removes the update folder with everything in it.
  void Clean();

  const apps::Client& client() const { return client_; }
  // Replaces the clock that paces progress reports; call before the first installation.
  void set_progress_clock(std::function<Clock::time_point()> clock) {
    progress_clock_ = std::move(clock);
  }

 private:
  Updater(std::string version, std::filesystem::path dir, std::shared_ptr<Installer> installer,
          std::shared_ptr<base::Logger> log, std::function<void()> on_change, apps::Client client);
  base::Error install(const base::Context& ctx, const apps::Update& release);
  // Empties the update folder (owner-only) but for the working files of `picked`.
  base::Error Fresh(const std::vector<apps::Artifact>& picked);
  void set(const std::function<void(ipc::Update&)>& change);

  const std::string version_;
  const std::filesystem::path dir_;
  const std::shared_ptr<Installer> inst_;
  const std::shared_ptr<base::Logger> log_;
  const std::function<void()> on_change_;
  const apps::Client client_;
  std::function<Clock::time_point()> progress_clock_ = [] { return Clock::now(); };

  std::mutex mu_;
  ipc::Update st_;
  std::optional<apps::Update> found_;
};

}  // namespace ombrix::update
