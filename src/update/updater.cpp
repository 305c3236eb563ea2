/*
 * Keeps one status record and one offered release, both under `mu_`, and moves them through
 * checking, downloading and installing. A check replaces both with what the feed answered; an
 * installation first claims the offer, which marks the record busy, and then downloads and hands
 * over its own copy of the release. Changes to the record are followed by the change callback,
 * called with the mutex released.
 */
#include "update/updater.h"

#include "apps/records.h"
#include "apps/version.h"
#include "base/time.h"
#include "ipc/problem.h"
#include "ombrix/build_settings.h"

namespace ombrix::update {
namespace {

using namespace std::chrono_literals;

std::string WithoutV(std::string v) {
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  return v;
}

// Reads the record without locking, so callers pass `st_` with `mu_` held.
bool Busy(const ipc::Update& st) { return st.state == "downloading" || st.state == "installing"; }

}  // namespace

Updater::Updater(std::string version, std::filesystem::path dir,
                 std::shared_ptr<Installer> installer, std::shared_ptr<base::Logger> log,
                 std::function<void()> on_change, apps::Client client)
    : version_(std::move(version)),
      dir_(std::move(dir)),
      inst_(std::move(installer)),
      log_(log ? std::move(log) : base::Logger::Default()),
      on_change_(std::move(on_change)),
      client_(std::move(client)) {}

std::unique_ptr<Updater> Updater::New(std::string version, std::filesystem::path dir,
                                      std::shared_ptr<Installer> installer,
                                      std::shared_ptr<base::Logger> log,
                                      std::function<void()> on_change, apps::Config feed) {
  version = WithoutV(std::move(version));
  // Digits and dots alone pass the first test, so "1.2.3-rc1" is turned down before its version
  // code is asked for.
  bool plain = version.find_first_not_of("0123456789.") == std::string::npos &&
               apps::VersionCode(version).ok();
  if (!plain) return nullptr;
  feed.identifier = settings::kAppID;
  feed.version = version;
  // Without an installer the feed is still asked, for several kinds, so that a new release can be
  // shown although it cannot be installed from here.
  feed.kinds = installer ? std::vector<std::string>{installer->Kind()}
                         : std::vector<std::string>{"deb", "tar.gz", "zip"};
  feed.user_agent = "Ombrix-Connect/" + version;
  apps::Client client = apps::Client::New(std::move(feed));
  return std::unique_ptr<Updater>(new Updater(std::move(version), std::move(dir),
                                              std::move(installer), std::move(log),
                                              std::move(on_change), std::move(client)));
}

// `change` runs under the mutex and must not call back into the updater; the callback runs after
// it and may call Status().
void Updater::set(const std::function<void(ipc::Update&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(st_);
  }
  if (on_change_) on_change_();
}

ipc::Update Updater::Status() {
  std::lock_guard lock(mu_);
  ipc::Update u = st_;
  // Filled into the copy on each call, because a check overwrites the whole stored record.
  u.installable = inst_ != nullptr;
  u.page_url = settings::kPageURL;
  return u;
}

void Updater::Loop(const base::Context& ctx) {
  for (;;) {
    // A check cut short by the end of `ctx` is not logged; any other failure waits for the next
    // round.
    if (auto err = Check(ctx); !err.ok() && !ctx.Done()) log_->Warn("update check", "err", err);
    if (ctx.SleepFor(1h)) return;
  }
}

base::Error Updater::Check(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // A running installation keeps its state and progress; the check then counts as successful.
    if (Busy(st_)) return {};
  }
  auto offer = client_.Check(ctx);
  std::optional<apps::Update> found;
  if (offer.ok()) {
    // "Not found" is an answer and withdraws the earlier offer; any other error returns here and
    // leaves offer and record as they were.
    found = std::move(*offer);
  } else if (!offer.error().Is(apps::ErrNotFound)) {
    return offer.error();
  }
  {
    std::lock_guard lock(mu_);
    found_ = found;
  }
  // Starting from a new record also clears a "failed" state and its error text.
  ipc::Update fresh;
  fresh.checked = base::Time::Now();
  if (found) {
    fresh.version = WithoutV(found->version_name);
    fresh.changelog = found->changelog;
    fresh.mandatory = found->mandatory;
    log_->Info("update available", "version", fresh.version);
  }
  set([&](ipc::Update& st) { st = fresh; });
  return {};
}

base::Error Updater::Install(const base::Context& ctx) {
  OMBRIX_ASSIGN_OR_RETURN(auto release, Claim());
  if (!release.has_value()) return {};
  return Finish(ctx, *release);
}

base::Result<std::optional<apps::Update>> Updater::Claim() {
  if (!inst_) {
    return ipc::AsError(ipc::Problem{
        std::string(ipc::code::kUpdateManual),
        std::string(ipc::FixedMessage(ipc::code::kUpdateManual)) + settings::kPageURL});
  }
  std::optional<apps::Update> release;
  {
    std::lock_guard lock(mu_);
    if (Busy(st_)) return release;
    if (!found_) return ipc::AsError(ipc::Fixed(ipc::code::kUpToDate));
    // A copy, so a later check cannot change the release being installed. The offer itself stays,
    // which lets a failed installation be claimed again.
    release = found_;
    st_.state = "downloading";
    st_.progress = 0;
    st_.error.clear();
  }
  if (on_change_) on_change_();
  return release;
}

base::Error Updater::Finish(const base::Context& ctx, const apps::Update& release) {
  base::Error err = install(ctx, release);
  // After a successful hand-over the state stays "installing", so later checks and claims on this
  // object do nothing.
  if (err.ok()) return {};
  log_->Warn("update", "version", release.version_name, "err", err);
  set([&](ipc::Update& st) {
    st.state = "failed";
    st.error = err.text();
  });
  return err;
}

void Updater::Clean() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace ombrix::update
