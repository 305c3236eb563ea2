/*
 * Tests installing, starting, stopping and removing the service, and running a transient unit,
 * against a fake systemd on a private bus. One temporary directory is both where the code writes
 * the unit and where the fake looks for it, so a Reload picks up what was written or removed. The
 * tests check the recorded manager calls as well as the state or error that results.
 */
#include "winsvc/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "fake_systemd.h"
#include "temp_dir.h"
#include "winsvc/unit.h"

namespace ombrix::winsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!systemd_.ok()) GTEST_SKIP() << "no private bus";
  }
  fs::path Unit() const { return dir_.path() / kUnitName; }
  // Sets up an installed service without a manager call: the file is written and the fake is told
  // directly that it is loaded.
  void InstallUnit(const std::string& binary) {
    ASSERT_TRUE(base::WriteFileAtomic(Unit(), *UnitFile(binary), 0644).ok());
    systemd_.SetLoaded(true);
  }

  testing::TempDir dir_{"ombrix-winsvc"};
  // Declared after dir_, whose path it needs when it is constructed.
  testing::FakeSystemd systemd_{dir_.path()};
};

TEST_F(ServiceTest, InstallWritesTheUnitEnablesAndStartsIt) {
  InstallUnit("/old/place/ombrixd");
  systemd_.SetActive("active");
  ASSERT_TRUE(Install("/opt/Ombrix Connect/ombrixd", dir_.path()).ok());
  std::string unit = *base::ReadFile(Unit());
  // The path holds a blank, so it has to be quoted; otherwise systemd would split it there.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/Ombrix Connect/ombrixd\"\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("/old/place"), std::string::npos);
  EXPECT_EQ(fs::status(Unit()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Reload comes first because the manager has to see the new file before it can enable and start
  // the unit.
  EXPECT_EQ(systemd_.Calls(),
            (Calls{"Reload", "EnableUnitFiles ombrix-connect.service runtime=0 force=1",
                   "StartUnit ombrix-connect.service replace"}));
  EXPECT_TRUE(systemd_.Enabled());
  EXPECT_EQ(systemd_.Active(), "active");
  EXPECT_TRUE(Installed());
}

TEST_F(ServiceTest, InstallFailsWhenTheUnitCannotBeWritten) {
  fs::path blocked = dir_.path() / "file";
  // A regular file stands where a directory is needed, so the unit cannot be written below it. The
  // relative path is refused too, and neither attempt reaches the manager.
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(Install("/usr/bin/ombrixd", blocked / "units").ok());
  EXPECT_FALSE(Install("relative/ombrixd", dir_.path()).ok());
  EXPECT_EQ(systemd_.Calls(), Calls{});
  EXPECT_FALSE(Installed());
}

TEST_F(ServiceTest, StartNeedsTheServiceAndEnablesIt) {
  // LoadUnit succeeds even for an absent unit, so Start() has to learn of the absence from the
  // unit's state, and it stops before enabling anything.
  base::Error missing = Start();
  EXPECT_TRUE(missing.Is(ErrNotInstalled)) << missing;
  EXPECT_EQ(missing.text(), "служба не установлена");
  EXPECT_EQ(systemd_.Calls(), Calls{"LoadUnit ombrix-connect.service"});

  InstallUnit("/usr/bin/ombrixd");
  systemd_.ClearCalls();
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(systemd_.Calls(), (Calls{"LoadUnit ombrix-connect.service",
                                     "EnableUnitFiles ombrix-connect.service runtime=0 force=1",
                                     "StartUnit ombrix-connect.service replace"}));
  EXPECT_EQ(systemd_.Active(), "active");
  ASSERT_TRUE(Start().ok());  // running already
}

TEST_F(ServiceTest, StopSendsOneStopAndWaits) {
  struct Case {
    const char* name;
    bool installed;
    std::string before;
    bool hangs;
    bool stop_sent;
    bool timed_out;
  } cases[] = {
      {"never installed", false, "inactive", false, false, false},
      {"stopped", true, "inactive", false, false, false},
      {"failed", true, "failed", false, false, false},
      {"running", true, "active", false, true, false},
      {"stopping already", true, "deactivating", true, false, true},
      {"never stops", true, "active", true, true, true},
  };
  for (const Case& c : cases) {
    systemd_.SetLoaded(c.installed);
    systemd_.SetActive(c.before);
    // The hang applies to a later StopUnit. In the "stopping already" case none is sent: the unit
    // is "deactivating" from the start and nothing changes that, so Stop() just waits until its
    // 600 ms run out. A "failed" unit counts as stopped.
    systemd_.StopHangs(c.hangs);
    systemd_.ClearCalls();
    auto started = std::chrono::steady_clock::now();
    base::Error err = Stop(600ms);
    auto took = std::chrono::steady_clock::now() - started;
    if (c.timed_out) {
      EXPECT_TRUE(err.Is(ErrDidNotStop)) << c.name << ": " << err;
      EXPECT_EQ(err.text(), "служба не остановилась");
      EXPECT_GE(took, 600ms) << c.name;
    } else {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err;
    }
    Calls calls = systemd_.Calls();
    bool sent = std::find(calls.begin(), calls.end(), "StopUnit ombrix-connect.service replace") !=
                calls.end();
    EXPECT_EQ(sent, c.stop_sent) << c.name;
  }
}

TEST_F(ServiceTest, UninstallStopsDisablesAndRemovesItsUnit) {
  EXPECT_TRUE(Uninstall(dir_.path()).Is(ErrNotInstalled));

  InstallUnit("/usr/bin/ombrixd");
  systemd_.SetActive("active");
  systemd_.ClearCalls();
  ASSERT_TRUE(Uninstall(dir_.path()).ok());
  EXPECT_FALSE(fs::exists(Unit()));
  // The file has to be gone before the Reload: the fake then looks in the directory again, and
  // Installed() would stay true if the unit were still there.
  EXPECT_EQ(systemd_.Calls(),
            (Calls{"LoadUnit ombrix-connect.service", "StopUnit ombrix-connect.service replace",
                   "DisableUnitFiles ombrix-connect.service runtime=0", "Reload"}));
  EXPECT_EQ(systemd_.Active(), "inactive");
  EXPECT_FALSE(Installed());
}

TEST_F(ServiceTest, RefusalsAndAMissingBusAreFailures) {
  InstallUnit("/usr/bin/ombrixd");
  systemd_.DenyAll(true);
  // The answer is a plain bool, so a refused call reads as "not installed".
  EXPECT_FALSE(Installed());
  EXPECT_EQ(Start().text(), "systemd LoadUnit: Access denied");
  // Install() meets the refusal at Reload, its first manager call, after writing the unit; the
  // other operations begin with LoadUnit.
  EXPECT_EQ(Install("/usr/bin/ombrixd", dir_.path()).text(), "systemd Reload: Access denied");
  EXPECT_EQ(Uninstall(dir_.path()).text(), "systemd LoadUnit: Access denied");
  EXPECT_EQ(Stop(100ms).text(), "systemd LoadUnit: Access denied");

  // Copied into a string, since setenv may invalidate the pointer that getenv returned.
  std::string address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "nobus").string()).c_str(), 1);
  EXPECT_FALSE(Installed());
  base::Error err = Start();
  EXPECT_EQ(err.text().rfind("system bus: ", 0), 0u) << err;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

TEST_F(ServiceTest, RunTransientHandsTheProgramToSystemd) {
  ASSERT_TRUE(RunTransient("ombrix-connect-upgrade-0.5.3.service", "upgrade",
                           {"/usr/bin/dpkg", "--install", "/var/lib/x.deb"},
                           {"DEBIAN_FRONTEND=noninteractive"})
                  .ok());
  EXPECT_EQ(systemd_.Calls(),
            Calls{"StartTransientUnit ombrix-connect-upgrade-0.5.3.service fail"});
  auto props = systemd_.TransientProperties();
  EXPECT_EQ(props["ExecStart"], "/usr/bin/dpkg: /usr/bin/dpkg --install /var/lib/x.deb");
  EXPECT_EQ(props["Description"], "upgrade");
  EXPECT_EQ(props["Environment"], "DEBIAN_FRONTEND=noninteractive");
  // This mode lets systemd drop the unit after a failure too, so that a later run can use the same
  // name.
  EXPECT_EQ(props["CollectMode"], "inactive-or-failed");
  // An empty command has no program to run and is refused.
  EXPECT_FALSE(RunTransient("x.service", "x", {}).ok());
}

}  // namespace
}  // namespace ombrix::winsvc
