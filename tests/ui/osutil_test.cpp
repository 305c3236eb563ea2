// Start at sign-in through the XDG autostart entry; one instance per name.
#include "ui/osutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace ombrix::ui::osutil {
namespace {

TEST(Autostart, WritesTheEntryAndRemovesItEvenWhenAbsent) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("ui-autostart-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_FALSE(Autostart());
  base::Error off = SetAutostart(false);
  EXPECT_TRUE(off.ok()) << off.text();

  base::Error on = SetAutostart(true);
  ASSERT_TRUE(on.ok()) << on.text();
  EXPECT_TRUE(Autostart());
  std::ifstream in(dir / "autostart" / "ombrix-connect.desktop");
  std::stringstream text;
  text << in.rdbuf();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.str().find("Exec=\"" + self + "\" -hidden\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Type=Application\n"), std::string::npos);

  off = SetAutostart(false);
  EXPECT_TRUE(off.ok()) << off.text();
  EXPECT_FALSE(Autostart());
  std::filesystem::remove_all(dir);
}

// Counts the show requests a first instance receives.
class Shown {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(Single, ALaterStartWithTheSameNameOnlyShowsTheFirst) {
  const std::string base = "ombrix-test-single-" + std::to_string(getpid()) + "-";
  // The long name is cut to the socket address's size the same way by both starts.
  for (const std::string& name : {base + "short", base + std::string(300, 'x')}) {
    SCOPED_TRACE(name.size());
    Shown first, later;
    ASSERT_TRUE(Single(name, first.Callback()));
    EXPECT_FALSE(Single(name, later.Callback()));
    ASSERT_TRUE(first.WaitFor(1));
    EXPECT_FALSE(Single(name, later.Callback()));
    ASSERT_TRUE(first.WaitFor(2));
    EXPECT_EQ(later.count(), 0);
  }
  Shown other;
  EXPECT_TRUE(Single(base + "other", other.Callback())) << "another name is another instance";
  EXPECT_EQ(other.count(), 0);
}

TEST(Single, InstanceNameIsPerUserUnlessChosen) {
  unsetenv("OMBRIX_CONNECT_INSTANCE");
  EXPECT_EQ(InstanceName(), "ombrix-connect-gui-" + std::to_string(getuid()));
  setenv("OMBRIX_CONNECT_INSTANCE", "ombrix-test-chosen", 1);
  EXPECT_EQ(InstanceName(), "ombrix-test-chosen");
  setenv("OMBRIX_CONNECT_INSTANCE", "", 1);
  EXPECT_EQ(InstanceName(), "ombrix-connect-gui-" + std::to_string(getuid()));
  unsetenv("OMBRIX_CONNECT_INSTANCE");
}

}  // namespace
}  // namespace ombrix::ui::osutil
