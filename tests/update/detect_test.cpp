/*
 * Checks that a program owned by dpkg gets the deb installer, while the running test binary and a
 * path that does not exist get none.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "update/installer.h"

namespace ombrix::update {
namespace {

TEST(Detect, AProgramThatDpkgOwnsIsADebInstallation) {
  if (!std::filesystem::exists("/usr/bin/dpkg-query")) GTEST_SKIP() << "no dpkg here";
  auto deb = DetectFor("/usr/bin/dpkg");
  ASSERT_NE(deb, nullptr);
  EXPECT_EQ(deb->Kind(), "deb");
  EXPECT_EQ(deb->Variants(), std::vector<std::string>{""});

  char self[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(DetectFor(std::string(self, size_t(n))), nullptr);  // a test built here
  EXPECT_EQ(Detect(), nullptr);
  EXPECT_EQ(DetectFor("/nonexistent/ombrixd"), nullptr);
}

}  // namespace
}  // namespace ombrix::update
