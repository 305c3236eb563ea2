// Start at sign-in through the XDG autostart entry.
#include "ui/osutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace ombrix::ui::osutil
