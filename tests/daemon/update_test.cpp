// The update routes and the status record's update, against a local release feed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json_full.h"
#include "daemon/daemon.h"
#include "fake_feed.h"
#include "fakes.h"
#include "http_client.h"
#include "ombrix/build_settings.h"
#include "served_daemon.h"
#include "temp_dir.h"

namespace ombrix::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::Json;

// Stands in for the system's package installer and reports success without installing. The daemon
// installs in the background while the test polls, so the list is guarded by the mutex.
class RecordingInstaller : public update::Installer {
 public:
  std::string Kind() const override { return "deb"; }
  std::vector<std::string> Variants() const override { return {""}; }
  base::Error Install(const std::vector<fs::path>& paths, const std::string& version) override {
    std::lock_guard lock(mu);
    // Reads the file at the moment of the call and keeps its contents beside the version, giving
    // "0.5.3 new package". A comparison then proves which bytes were handed over, not merely that
    // a call came.
    installed.push_back(version + " " + *base::ReadFile(paths.at(0)));
    return {};
  }
  // Returns a copy made under the lock, so the caller can look through it while an install adds to
  // the list.
  std::vector<std::string> Installed() {
    std::lock_guard lock(mu);
    return installed;
  }
  std::mutex mu;
  std::vector<std::string> installed;
};

// Starts a daemon against the local feed, with a null installer when the case is one that cannot
// update itself. Start may be called again after served_.Stop().
class UpdateRoutes : public ::testing::Test {
 protected:
  void Start(const std::string& version, bool installable) {
    fs::create_directories(tmp_.path() / "state" / "updates");
    // A download left half done by an earlier run, for the start-up clean-up to remove.
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.path() / "state" / "updates" / "old.deb.part", "x", 0600).ok());
    Options o;
    o.version = version;
    o.state_dir = tmp_.path() / "state";
    o.core = std::make_shared<fakes::Core>();
    o.net = std::make_shared<fakes::Net>();
    o.geosite_source = "none";
    o.watch_interface = -1s;
    // Nobody signs in here, so the account addresses just need to be set; no fake answers behind
    // them.
    o.auth.issuer = "https://127.0.0.1:9";
    o.api_base = "https://127.0.0.1:9/api";
    o.update_feed.base_url = feed_.BaseURL();
    o.update_feed.public_key = feed_.PublicKey();
    o.update_feed.http_client.ca_file = feed_.CAFile().string();
    // Returning null tells the daemon that it was not installed in a way it can update.
    o.detect_installer = [this, installable]() -> std::shared_ptr<update::Installer> {
      if (!installable) return nullptr;
      return installer_;
    };
    auto err = served_.Start(std::move(o), sock_);
    ASSERT_TRUE(err.ok()) << err;
  }
  testing::HttpResult Call(const std::string& method, const std::string& target) {
    return testing::Call(sock_, method, target, "", 40s);
  }
  Json Status() { return *base::ParseJson(Call("GET", "/v1/status").body); }
  Json Problem(const testing::HttpResult& r) { return *base::ParseJson(r.body); }
  // Publishes v0.5.3 with one artifact. Add returns the description of the bytes it was given, and
  // that description goes into the offer, so changing the file later leaves the offer as it was.
  void Offer(const std::string& content) {
    apps::Update u;
    u.version_name = "v0.5.3";
    u.changelog = "Исправления";
    u.artifacts = {feed_.Add("ombrix-connect_0.5.3_amd64.deb", content)};
    feed_.Offer(u);
  }

  testing::FakeFeed feed_;
  testing::TempDir tmp_{"ombrix-upd-routes"};
  std::string sock_ = (tmp_.path() / "api.sock").string();
  std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
  // Declared last and therefore destroyed first: its destructor stops the daemon while the feed,
  // the folder and the installer still exist.
  testing::ServedDaemon served_;
};

TEST_F(UpdateRoutes, CheckAndInstallThroughTheLocalAPI) {
  Start("v0.5.2", true);
  EXPECT_FALSE(fs::exists(tmp_.path() / "state" / "updates"));  // emptied at start
  Json before = Status();
  // The whole object is compared, so before the first check there must be no version, state or
  // check time in it.
  EXPECT_EQ(before["update"], (Json{{"installable", true}, {"page_url", settings::kPageURL}}));

  EXPECT_EQ(Problem(Call("POST", "/v1/update/install"))["code"], "no_update");
  Offer("new package");
  ASSERT_EQ(Call("POST", "/v1/update/check").status, 204);
  Json st = Status();
  // A client waiting for a version after the old one learns of the update through this number.
  EXPECT_GT(st["version"].get<uint64_t>(), before["version"].get<uint64_t>());
  EXPECT_EQ(st["update"]["version"], "0.5.3");
  EXPECT_EQ(st["update"]["changelog"], "Исправления");
  EXPECT_TRUE(st["update"].contains("checked"));

  ASSERT_EQ(Call("POST", "/v1/update/install").status, 204);
  // The 204 says that the update has begun, not that it is done. Up to 500 waits of 10 ms give it
  // about 5 seconds.
  for (int i = 0; i < 500 && installer_->Installed().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(installer_->Installed(), std::vector<std::string>{"0.5.3 new package"});
  st = Status();
  EXPECT_EQ(st["update"]["state"], "installing");
  EXPECT_EQ(st["update"]["progress"], 1.0);

  ASSERT_EQ(Call("POST", "/v1/update/install").status, 204);  // busy: nothing more happens
  // Leaves time for an unwanted second install to show up before the counts are read. The single
  // hit on the file also rules out a second download.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(installer_->Installed().size(), 1u);
  EXPECT_EQ(feed_.server().Hits("GET", "/files/ombrix-connect_0.5.3_amd64.deb"), 1);
}

TEST_F(UpdateRoutes, ABadDownloadShowsAsFailedInTheStatus) {
  Start("v0.5.2", true);
  Offer("signed bytes");
  // Must follow Offer, so that the offer keeps describing "signed bytes". Both texts are 12
  // characters long, so the size agrees and the mismatch has to be found by the hash.
  feed_.Add("ombrix-connect_0.5.3_amd64.deb", "other bytes!");
  ASSERT_EQ(Call("POST", "/v1/update/check").status, 204);
  ASSERT_EQ(Call("POST", "/v1/update/install").status, 204);
  Json st;
  for (int i = 0; i < 500; ++i) {
    st = Status();
    // "state" is absent until the install begins, so it is read with a default.
    if (st["update"].value("state", "") == "failed") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st["update"]["error"],
            "скачивание: apps: downloaded file failed verification: size or sha256 differs");
  EXPECT_TRUE(installer_->Installed().empty());
}

TEST_F(UpdateRoutes, AnswersForBuildsAndInstallationsThatDoNotUpdateThemselves) {
  struct Case {
    const char* version;
    bool installable;
    const char* check_code;  // empty: 204
    const char* install_code;
  } cases[] = {
      {"dev", true, "no_updates", "no_updates"},
      {"v0.5.2", false, "", "update_manual"},
  };
  for (const Case& c : cases) {
    // Harmless in the first round, when nothing has started. In the second it frees the socket
    // path for the next daemon.
    served_.Stop();
    Start(c.version, c.installable);
    // The update is on offer in both rounds, so a refusal comes from the build or the
    // installation, not from an empty feed.
    Offer("x");
    auto check = Call("POST", "/v1/update/check");
    if (*c.check_code == '\0') {
      EXPECT_EQ(check.status, 204) << c.version;
    } else {
      EXPECT_EQ(check.status, 400) << c.version;
      EXPECT_EQ(Problem(check)["code"], c.check_code);
    }
    auto install = Call("POST", "/v1/update/install");
    EXPECT_EQ(install.status, 400) << c.version;
    Json p = Problem(install);
    EXPECT_EQ(p["code"], c.install_code);
    if (std::string(c.install_code) == "update_manual") {
      EXPECT_EQ(p["message"],
                std::string("Это обновление ставится вручную: ") + settings::kPageURL);
    }
    // A "dev" build leaves the whole object out. One that needs a manual install keeps it, since
    // the user still has to see the new version and its page.
    EXPECT_EQ(Status().contains("update"), std::string(c.version) != "dev");
  }
}

}  // namespace
}  // namespace ombrix::daemon
