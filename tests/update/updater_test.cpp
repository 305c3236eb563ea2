/*
 * Drives the updater against a local fake feed and an installer that records what it is given. An
 * offer travels from the feed through Check() into Status(), and Install() then downloads its
 * artifact and hands the path to the installer. Install() works from the last check, so the tests
 * that install first offer a release and call Check(). The log and the change callback lead back
 * into the fixture, guarded by a mutex and an atomic counter because some tests run the updater on
 * a second thread.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "fake_feed.h"
#include "ipc/problem.h"
#include "ombrix/build_settings.h"
#include "temp_dir.h"

namespace ombrix::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeFeed;

const base::Context kBg = base::Context::Background();

// Reads the files during the call, so a test can still compare their bytes after they are removed.
// Contents pile up over calls, while paths and version keep the last call's values.
class FakeInstaller : public Installer {
 public:
  std::string Kind() const override { return "deb"; }
  std::vector<std::string> Variants() const override { return variants; }
  base::Error Install(const std::vector<fs::path>& paths, const std::string& version) override {
    std::lock_guard lock(mu);
    ++calls;
    got_paths = paths;
    got_version = version;
    for (const auto& p : paths) contents.push_back(*base::ReadFile(p));
    return result;
  }

  // An empty variant asks for no particular one: in the failure cases below an artifact marked
  // "full" satisfies it, but not "lite".
  std::vector<std::string> variants{""};
  base::Error result;
  std::mutex mu;
  int calls = 0;
  std::vector<fs::path> got_paths;
  std::string got_version;
  std::vector<std::string> contents;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // A null installer gives an updater for manual updates; a version that is not plain gives a null
  // updater. The callbacks capture this, so the updater must not outlive the fixture.
  std::unique_ptr<Updater> Make(std::string version, std::shared_ptr<Installer> inst) {
    apps::Config feed;
    feed.base_url = feed_.BaseURL();
    feed.public_key = feed_.PublicKey();
    feed.http_client.ca_file = feed_.CAFile().string();
    auto log = std::make_shared<base::Logger>(base::Level::kDebug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    });
    return Updater::New(
        std::move(version), dir_.path() / "updates", std::move(inst), log,
        [this] {
          // The hook may call Status(), as the progress test does, so the updater has to notify
          // without holding a lock that Status() needs.
          ++changes_;
          if (on_change_) on_change_();
        },
        feed);
  }
  // Status() and the installer show the version name without its "v", while the install log line
  // and the errors keep it.
  apps::Update Release(const std::string& content, const std::string& variant = "") {
    apps::Update u;
    u.version_code = 5003;
    u.version_name = "v0.5.3";
    u.changelog = "Новое";
    u.artifacts = {feed_.Add("ombrix-connect_0.5.3_amd64.deb", content, "deb", variant)};
    return u;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  FakeFeed feed_;
  testing::TempDir dir_{"ombrix-update"};
  std::atomic<int> changes_{0};
  std::function<void()> on_change_;
  std::mutex mu_;
  std::string log_;
};

// A version is three numeric parts with at most one leading "v", which the client's version drops.
// Missing parts, a suffix, a leading zero or a part of 1000 give no updater.
TEST_F(UpdaterTest, ExistsOnlyForPlainVersionsAndAsksForItsKinds) {
  for (const char* bad : {"dev", "0.5", "v01.2.3", "1.2.3-rc1", "vv1.2.3", "1.2.1000"}) {
    EXPECT_EQ(Make(bad, nullptr), nullptr) << bad;
  }
  auto manual = Make("v0.5.2", nullptr);
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(manual->client().config().version, "0.5.2");
  // With no installer the feed is asked for three kinds; with one, for its Kind() alone.
  EXPECT_EQ(manual->client().config().kinds, (std::vector<std::string>{"deb", "tar.gz", "zip"}));
  EXPECT_EQ(manual->client().config().identifier, settings::kAppID);
  EXPECT_EQ(manual->client().config().user_agent, "Ombrix-Connect/0.5.2");
  ipc::Update st = manual->Status();
  EXPECT_FALSE(st.installable);
  EXPECT_EQ(st.page_url, settings::kPageURL);

  auto deb = Make("v0.5.2", std::make_shared<FakeInstaller>());
  EXPECT_EQ(deb->client().config().kinds, std::vector<std::string>{"deb"});
  EXPECT_TRUE(deb->Status().installable);
  feed_.OfferNothing();
  ASSERT_TRUE(deb->Check(kBg).ok());
  EXPECT_NE(feed_.LastQuery().find("kind=deb&version=0.5.2"), std::string::npos)
      << feed_.LastQuery();
}

TEST_F(UpdaterTest, CheckPublishesTheOfferAndKeepsTheStateOnFailure) {
  auto u = Make("0.5.2", std::make_shared<FakeInstaller>());
  apps::Update release = Release("pkg");
  release.mandatory = true;
  feed_.Offer(release);
  ASSERT_TRUE(u->Check(kBg).ok());
  ipc::Update st = u->Status();
  EXPECT_EQ(st.version, "0.5.3");
  EXPECT_EQ(st.changelog, "Новое");
  EXPECT_TRUE(st.mandatory);
  EXPECT_FALSE(st.checked.IsZero());
  EXPECT_EQ(st.state, "");
  EXPECT_EQ(changes_, 1);
  EXPECT_NE(Log().find("msg=\"update available\" version=0.5.3"), std::string::npos) << Log();

  // A server error leaves the whole status as it was, the time of the last check included, and so
  // triggers no change callback.
  feed_.Answer(503, R"({"code":"busy","message":"later"})");
  auto err = u->Check(kBg);
  EXPECT_EQ(err.text(), "apps: 503 busy: later");
  EXPECT_EQ(u->Status(), st);
  EXPECT_EQ(changes_, 1);

  // A 404 is an answer rather than a failure: there is no update, so the earlier offer of 0.5.3 is
  // dropped and Install() has nothing to fetch.
  feed_.Answer(404, "");
  ASSERT_TRUE(u->Check(kBg).ok());
  EXPECT_EQ(u->Status().version, "");
  EXPECT_FALSE(u->Status().checked.IsZero());
  auto none = u->Install(kBg);
  ASSERT_NE(none.As<ipc::Problem>(), nullptr);
  EXPECT_EQ(*none.As<ipc::Problem>(), ipc::Fixed(ipc::code::kUpToDate));
}

TEST_F(UpdaterTest, InstallDownloadsAndHandsTheFileOver) {
  auto inst = std::make_shared<FakeInstaller>();
  auto u = Make("0.5.2", inst);
  feed_.Offer(Release("package bytes"));
  ASSERT_TRUE(u->Check(kBg).ok());
  // The directory and a stale file exist beforehand. Install() has to remove the file and narrow
  // the directory to its owner (0700), whatever mode it had.
  fs::create_directories(dir_.path() / "updates");
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "updates" / "old.deb", "left over", 0600).ok());

  ASSERT_TRUE(u->Install(kBg).ok());
  EXPECT_EQ(inst->calls, 1);
  EXPECT_EQ(inst->got_version, "0.5.3");
  EXPECT_EQ(inst->got_paths,
            std::vector<fs::path>{dir_.path() / "updates" / "ombrix-connect_0.5.3_amd64.deb"});
  EXPECT_EQ(inst->contents, std::vector<std::string>{"package bytes"});
  EXPECT_FALSE(fs::exists(dir_.path() / "updates" / "old.deb"));
  EXPECT_EQ(fs::status(dir_.path() / "updates").permissions() & fs::perms::all,
            fs::perms::owner_all);
  ipc::Update st = u->Status();
  EXPECT_EQ(st.state, "installing");
  EXPECT_EQ(st.progress, 1.0f);
  EXPECT_NE(Log().find("msg=\"installing update\" version=v0.5.3 files="), std::string::npos)
      << Log();

  // Busy: a second install and a check change nothing.
  ASSERT_TRUE(u->Install(kBg).ok());
  ASSERT_TRUE(u->Check(kBg).ok());
  EXPECT_EQ(inst->calls, 1);
  EXPECT_EQ(feed_.server().Hits("GET", "/files/ombrix-connect_0.5.3_amd64.deb"), 1);
  EXPECT_EQ(u->Status(), st);

  u->Clean();
  EXPECT_FALSE(fs::exists(dir_.path() / "updates"));
}

TEST_F(UpdaterTest, FailuresLeaveTheStateFailedUntilTheNextCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> variants;
    bool corrupt;
    base::Error installer;
    std::string error;
  } cases[] = {
      {"no such file", {"", "lite"}, false, {}, "в релизе v0.5.3 нет файла lite"},
      {"corrupt download",
       {""},
       true,
       {},
       "скачивание: apps: downloaded file failed verification: size or sha256 differs"},
      {"installer refuses",
       {""},
       false,
       base::Error::New("dpkg: not found"),
       "установка: dpkg: not found"},
  };
  for (const Case& c : cases) {
    auto inst = std::make_shared<FakeInstaller>();
    inst->variants = c.variants;
    inst->result = c.installer;
    auto u = Make("0.5.2", inst);
    apps::Update release = Release("real bytes", "full");
    feed_.Offer(release);
    // Replacing the file after the offer leaves the old sha256 in the release. "evil bytes" and
    // "real bytes" are both 10 bytes long, so the size agrees and the hash has to catch the
    // change.
    if (c.corrupt) feed_.Add("ombrix-connect_0.5.3_amd64.deb", "evil bytes");
    ASSERT_TRUE(u->Check(kBg).ok()) << c.name;

    base::Error err = u->Install(kBg);
    EXPECT_EQ(err.text(), c.error) << c.name;
    ipc::Update st = u->Status();
    EXPECT_EQ(st.state, "failed") << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    EXPECT_EQ(st.version, "0.5.3") << c.name;
    EXPECT_NE(Log().find("msg=update version=v0.5.3 err="), std::string::npos) << c.name;
    if (c.corrupt) {
      EXPECT_EQ(inst->calls, 0);
    }
    // A download that failed verification is thrown away, unlike one that was cut off, which is
    // kept for a retry.
    EXPECT_FALSE(fs::exists(dir_.path() / "updates" / "ombrix-connect_0.5.3_amd64.deb.part"));

    // A new check clears the failure and its text but keeps the offer, so the install can be tried
    // again.
    ASSERT_TRUE(u->Check(kBg).ok());
    st = u->Status();
    EXPECT_EQ(st.state, "") << c.name;
    EXPECT_EQ(st.error, "") << c.name;
    EXPECT_EQ(st.version, "0.5.3") << c.name;
  }
}

TEST_F(UpdaterTest, ARetryGoesOnWithTheInterruptedDownload) {
  auto inst = std::make_shared<FakeInstaller>();
  auto u = Make("0.5.2", inst);
  std::string content(400000, 'r');
  feed_.Offer(Release(content));
  ASSERT_TRUE(u->Check(kBg).ok());
  // The first request breaks after 150000 of 400000 bytes. The retry asks for "bytes=150000-",
  // gets the other 250000 and joins them to the kept part; the installer's contents show that the
  // join is exact.
  feed_.CutNextAfter(150000);
  base::Error cut = u->Install(kBg);
  EXPECT_EQ(cut.text().rfind("скачивание: apps: download: ", 0), 0u) << cut;
  EXPECT_EQ(u->Status().state, "failed");

  ASSERT_TRUE(u->Check(kBg).ok());
  ASSERT_TRUE(u->Install(kBg).ok());
  EXPECT_EQ(feed_.Ranges(), (std::vector<std::string>{"", "bytes=150000-"}));
  EXPECT_EQ(inst->contents, std::vector<std::string>{content});
}

TEST_F(UpdaterTest, WithoutAnInstallerTheUpdateIsManual) {
  auto u = Make("0.5.2", nullptr);
  feed_.Offer(Release("x"));
  ASSERT_TRUE(u->Check(kBg).ok());
  // A refusal for want of an installer is no failed install: the caller gets a Problem naming the
  // page, and the state remains empty.
  base::Error err = u->Install(kBg);
  const ipc::Problem* p = err.As<ipc::Problem>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, "update_manual");
  EXPECT_EQ(p->message, std::string("Это обновление ставится вручную: ") + settings::kPageURL);
  EXPECT_EQ(u->Status().state, "");
}

TEST_F(UpdaterTest, ProgressIsPublishedAtMostFourTimesASecond) {
  auto u = Make("0.5.2", std::make_shared<FakeInstaller>());
  // A clock that moves 100 ms at every look.
  std::atomic<int64_t> ticks{0};
  // Looking at the clock is what moves it, so the test depends on how often the updater asks, not
  // on real time.
  u->set_progress_clock(
      [&] { return Updater::Clock::time_point(std::chrono::milliseconds(100 * ticks++)); });
  feed_.Offer(Release(std::string(3 << 20, 'p')));
  ASSERT_TRUE(u->Check(kBg).ok());

  std::vector<std::pair<int64_t, float>> reports;  // clock ticks, progress
  ipc::Update last;
  on_change_ = [&] {
    last = u->Status();
    if (last.state == "downloading") reports.emplace_back(ticks.load(), last.progress);
  };
  ASSERT_TRUE(u->Install(kBg).ok());

  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().second, 0.0f);
  for (size_t i = 1; i < reports.size(); ++i) {
    // Two looks are 200 ms, too soon for another report, and three are 300 ms, so reports lie at
    // least three ticks apart.
    EXPECT_GE(reports[i].first - reports[i - 1].first, 3) << i;  // 250 ms is 2.5 ticks
    EXPECT_GT(reports[i].second, reports[i - 1].second) << i;
  }
  EXPECT_LE(reports.back().second, 1.0f);
  EXPECT_EQ(last.state, "installing");
  EXPECT_EQ(last.progress, 1.0f);
}

TEST_F(UpdaterTest, TwoInstallsAtOnceDownloadOnce) {
  auto inst = std::make_shared<FakeInstaller>();
  auto u = Make("0.5.2", inst);
  feed_.Offer(Release(std::string(1 << 20, 'z')));
  ASSERT_TRUE(u->Check(kBg).ok());
  // Whichever call comes second, during the download or after the hand-over, returns ok without a
  // download of its own.
  std::thread other([&] { EXPECT_TRUE(u->Install(kBg).ok()); });
  EXPECT_TRUE(u->Install(kBg).ok());
  other.join();
  EXPECT_EQ(inst->calls, 1);
  EXPECT_EQ(feed_.server().Hits("GET", "/files/ombrix-connect_0.5.3_amd64.deb"), 1);
}

TEST_F(UpdaterTest, LoopChecksAtOnceAndLogsFailuresUntilItEnds) {
  auto u = Make("0.5.2", nullptr);
  feed_.Answer(500, "");
  auto [ctx, cancel] = kBg.WithCancel();
  std::thread loop([&, c = ctx] { u->Loop(c); });
  // Waits up to about 2 seconds (200 times 10 ms) for the first check to be logged, so a slow
  // start does not fail the test.
  for (int i = 0; i < 200 && Log().find("update check") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Loop() runs until its context is cancelled, so cancel() has to come before join().
  cancel();
  loop.join();
  EXPECT_NE(Log().find("level=WARN msg=\"update check\" err=\"apps: HTTP 500\""), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace ombrix::update
