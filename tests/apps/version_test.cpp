/*
 * Checks how a version text becomes one comparable integer, how a bare file name is taken from a
 * feed record, and how an update picks an artifact by variant. The functions are called directly
 * on small tables of input and expected result, with no server or files involved.
 */
#include "apps/version.h"

#include <gtest/gtest.h>

#include "apps/records.h"

namespace ombrix::apps {
namespace {

// The code is major * 1000000 + minor * 1000 + patch, so 1.2.3 gives 1002003 and 0.5.2 gives 5002.
// With parts up to 999 they cannot run into each other, and codes compare as the versions do.
// Surrounding blanks and a single leading v are dropped first.
TEST(VersionCode, AcceptsPlainVersionsWithOrWithoutV) {
  struct Case {
    const char* text;
    int64_t code;
  } cases[] = {{"1.2.3", 1002003}, {"v1.2.3", 1002003},        {"  v0.5.2\n", 5002},
               {"0.0.0", 0},       {"999.999.999", 999999999}, {"10.0.1", 10000001}};
  for (const Case& c : cases) {
    auto code = VersionCode(c.text);
    ASSERT_TRUE(code.ok()) << c.text << ": " << code.error();
    EXPECT_EQ(*code, c.code) << c.text;
  }
}

// The text has two endings: without three parts it stops at the shape, while three parts of which
// one is unusable add the range. A leading zero is refused, and a second v stays in the first part
// and spoils it.
TEST(VersionCode, RefusesOtherShapes) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"1.2", "apps: version \"1.2\" is not MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "apps: version \"1.2.3.4\" is not MAJOR.MINOR.PATCH"},
      {"", "apps: version \"\" is not MAJOR.MINOR.PATCH"},
      {"dev", "apps: version \"dev\" is not MAJOR.MINOR.PATCH"},
      {"1.02.3", "apps: version \"1.02.3\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"1.2.1000", "apps: version \"1.2.1000\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"1.2.x", "apps: version \"1.2.x\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"1..3", "apps: version \"1..3\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"vv1.2.3", "apps: version \"vv1.2.3\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"1.2.-3", "apps: version \"1.2.-3\" is not MAJOR.MINOR.PATCH (each 0–999)"},
  };
  for (const Case& c : cases) {
    auto code = VersionCode(c.text);
    ASSERT_FALSE(code.ok()) << c.text;
    EXPECT_EQ(code.error().text(), c.error);
  }
}

// Both slash kinds separate elements and a trailing one is ignored. If the last element is empty,
// starts with a dot or holds a blank or non-ASCII letters, the name is built from id and kind:
// "a1" and "deb" give "a1.deb".
TEST(FileName, KeepsOnlyAPlainLastElement) {
  struct Case {
    const char* file_name;
    const char* want;
  } cases[] = {
      {"ombrix-connect_0.5.3_amd64.deb", "ombrix-connect_0.5.3_amd64.deb"},
      {"../setup.exe", "setup.exe"},
      {"..\\..\\Windows\\setup.exe", "setup.exe"},
      {"/abs/dir/pkg.deb", "pkg.deb"},
      {"dir/pkg.deb/", "pkg.deb"},
      {".hidden", "a1.deb"},
      {"..", "a1.deb"},
      {"with blank.deb", "a1.deb"},
      {"пакет.deb", "a1.deb"},
      {"", "a1.deb"},
      {"/", "a1.deb"},
      {"dir/", "dir"},
  };
  for (const Case& c : cases) {
    Artifact a;
    a.id = "a1";
    a.kind = "deb";
    a.file_name = c.file_name;
    EXPECT_EQ(FileName(a), c.want) << c.file_name;
  }
}

TEST(Update, ArtifactPicksByVariantAndTheFirstForNone) {
  Update u;
  for (const char* v : {"full", "lite"}) {
    Artifact a;
    a.id = v;
    a.variant = v;
    u.artifacts.push_back(a);
  }
  // An empty variant takes the first entry, so the order of artifacts matters; an unknown variant
  // does not fall back to it.
  EXPECT_EQ(u.Artifact("")->id, "full");
  EXPECT_EQ(u.Artifact("lite")->id, "lite");
  EXPECT_FALSE(u.Artifact("other").has_value());
  EXPECT_FALSE(Update{}.Artifact("").has_value());
}

}  // namespace
}  // namespace ombrix::apps
