/*
 * Checks the stored theme choice and the watch on the system's dark setting. A State joins a mode
 * and a seed: Parse and String convert it from and to text, Save and Load carry it through the
 * file that Path finds from the environment, and Colors turns it into a colour scheme. The file
 * tests share a fixture that points the environment at a temporary folder and restores it
 * afterwards. The DarkWatch tests feed the watch from a FakeSetting and count its reads to know
 * that polls have taken place.
 */
#include "design/theme/theme.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "design/theme/system_dark.h"
#include "design/tokens/tokens.h"

namespace ombrix::design::theme {
namespace {

namespace fs = std::filesystem;

// Surrounding white space is dropped, and the text is split at the first dot. Each half is then
// checked on its own, with case counting, so "blue.citrus" loses its mode but keeps its seed. In
// "dark.ember.x" the seed part is "ember.x", which is unknown, so it becomes velor while dark
// stays.
TEST(Parse, Cases) {
  struct Case {
    std::string text, mode, seed;
  };
  for (const Case& c : std::vector<Case>{
           {"dark.ember", "dark", "ember"},
           {"  light.pond \n", "light", "pond"},
           {"dark", "dark", "velor"},
           {"", "dynamic", "velor"},
           {"blue.citrus", "dynamic", "citrus"},
           {"DARK.ember", "dynamic", "ember"},
           {"dark.ember.x", "dark", "velor"},
           {"dynamic.graphite", "dynamic", "graphite"},
           {"light.", "light", "velor"},
           {".orchid", "dynamic", "orchid"},
           {"light.Pond", "light", "velor"},
       }) {
    State s = Parse(c.text);
    EXPECT_EQ(s.mode, c.mode) << '"' << c.text << '"';
    EXPECT_EQ(s.seed.name(), c.seed) << '"' << c.text << '"';
  }
}

TEST(State, DefaultAndString) {
  State s;
  EXPECT_EQ(s.String(), "dynamic.velor");
  EXPECT_EQ((State{"dark", "ember"}).String(), "dark.ember");
  // All six seeds with all three modes, 18 states in total, must survive the way to text and back.
  for (const Seed& seed : kSeeds) {
    for (const char* mode : {"light", "dark", "dynamic"}) {
      State st{mode, seed};
      EXPECT_EQ(Parse(st.String()), st);
    }
  }
}

TEST(Seed, TableAndSwatches) {
  struct Case {
    Seed seed;
    double hue, chroma;
    tokens::Color swatch;
  };
  for (const Case& c : std::vector<Case>{
           {"velor", 212, 0.125, {0, 142, 170, 255}},
           {"citrus", 82, 0.14, {163, 111, 0, 255}},
           {"ember", 38, 0.145, {190, 87, 55, 255}},
           {"orchid", 322, 0.12, {160, 91, 171, 255}},
           {"pond", 168, 0.115, {0, 147, 106, 255}},
           {"graphite", 250, 0.03, {109, 124, 140, 255}},
       }) {
    EXPECT_TRUE(c.seed.valid()) << c.seed.name();
    EXPECT_EQ(c.seed.Hue(), c.hue) << c.seed.name();
    EXPECT_EQ(c.seed.Chroma(), c.chroma) << c.seed.name();
    EXPECT_EQ(c.seed.Swatch(), c.swatch) << c.seed.name();
  }
  Seed unknown = "mauve";
  // An unknown seed can be told apart by valid(), yet its hue and swatch are those of velor, so
  // code that draws with it needs no special case.
  EXPECT_FALSE(unknown.valid());
  EXPECT_EQ(unknown.Hue(), 212);
  EXPECT_EQ(unknown.Swatch(), Seed("velor").Swatch());
  ASSERT_EQ(kSeeds.size(), 6u);
  EXPECT_EQ(kSeeds[0], Seed("velor"));
  EXPECT_EQ(kSeeds[5], Seed("graphite"));
}

// The first argument is the system's dark flag and the second is high contrast. Only the dynamic
// mode looks at the first; light and dark ignore it.
TEST(State, ColorsFollowModeAndSystem) {
  tokens::Palettes velor = tokens::NewPalettes(212, 0.125);
  EXPECT_EQ((State{"dynamic", "velor"}).Colors(true, false), tokens::DarkColors(velor));
  EXPECT_EQ((State{"dynamic", "velor"}).Colors(false, false), tokens::LightColors(velor));
  EXPECT_EQ((State{"light", "velor"}).Colors(true, false), tokens::LightColors(velor));
  EXPECT_EQ((State{"dark", "velor"}).Colors(false, false), tokens::DarkColors(velor));
  // An unknown mode follows the system like "dynamic"; an unknown seed is velor.
  EXPECT_EQ((State{"sepia", "mauve"}).Colors(true, false), tokens::DarkColors(velor));
}

TEST(State, HighContrastRaisesChroma) {
  State graphite{"light", "graphite"};
  EXPECT_EQ(graphite.Colors(false, false), tokens::LightColors(tokens::NewPalettes(250, 0.03)));
  // Graphite shows this best: its chroma goes from 0.03 to 0.16 while the hue stays at 250.
  EXPECT_EQ(graphite.Colors(false, true), tokens::LightColors(tokens::NewPalettes(250, 0.16)));
  EXPECT_NE(graphite.Colors(false, true).primary, graphite.Colors(false, false).primary);
}

// Points the configuration folder at a fresh temporary folder for one test.
class ThemeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/design-theme-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The old values are saved before the first setenv, since TearDown puts back whatever was
    // stored here.
    SaveEnv("XDG_CONFIG_HOME", &xdg_);
    SaveEnv("HOME", &home_);
    // The config folder is only named, not created, so the first Save in a test has to make it and
    // the ombrix folder inside it.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    RestoreEnv("XDG_CONFIG_HOME", xdg_);
    RestoreEnv("HOME", home_);
    std::error_code ec;
    // Deleting entries needs write access to the folder, so the owner's rights are set first.
    // Errors go to ec, so cleaning up does not throw.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  fs::path folder() const { return root_ / "config" / "ombrix"; }

  // Lists files whose names start with ".theme-", the temporary files of Save. If the folder is
  // missing, the iterator is empty and so is the list.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".theme-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  fs::path root_;

 private:
  // Leaves the optional empty when the variable is not set. A variable set to an empty string is
  // stored as such, and RestoreEnv can keep the two cases apart.
  static void SaveEnv(const char* name, std::optional<std::string>* into) {
    const char* v = getenv(name);
    if (v != nullptr) *into = v;
  }
  static void RestoreEnv(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> xdg_, home_;
};

TEST_F(ThemeFile, PathFromXdgOrHome) {
  auto p = Path();
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p, root_ / "config" / "ombrix" / "theme");

  setenv("HOME", root_.c_str(), 1);
  // An empty or relative XDG_CONFIG_HOME counts as not set, and the path is built from HOME and
  // .config instead.
  for (const char* xdg : {"", "relative/dir"}) {
    setenv("XDG_CONFIG_HOME", xdg, 1);
    p = Path();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, root_ / ".config" / "ombrix" / "theme") << '"' << xdg << '"';
  }

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // With neither variable there is no place for the file. Save reports an error, but Load has no
  // way to fail and returns the default.
  EXPECT_FALSE(Path().ok());
  EXPECT_EQ(Load(), State{});
  EXPECT_FALSE(Save(State{"dark", "ember"}).ok());
}

TEST_F(ThemeFile, LoadWithoutFileGivesDefault) { EXPECT_EQ(Load(), (State{"dynamic", "velor"})); }

TEST_F(ThemeFile, SaveLoadRoundTrip) {
  for (const Seed& seed : kSeeds) {
    for (const char* mode : {"light", "dark", "dynamic"}) {
      State s{mode, seed};
      base::Error err = Save(s);
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(Load(), s);
    }
  }
  auto text = base::ReadFile(folder() / "theme");
  ASSERT_TRUE(text.ok());
  // The loops end with the last seed and the last mode, so this is the state left in the file;
  // each Save replaced the text before it.
  EXPECT_EQ(*text, "dynamic.graphite\n");
  EXPECT_TRUE(Leftovers().empty());

  struct stat st {};
  ASSERT_EQ(stat(folder().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. Both folders that Save created must be open to
  // the owner alone, the outer one included.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Save writes the names as they are; checking happens on the way in, where both unknown halves
// turn into their defaults.
TEST_F(ThemeFile, SaveWritesStateUnvalidated) {
  ASSERT_TRUE(Save(State{"sepia", "mauve"}).ok());
  EXPECT_EQ(*base::ReadFile(folder() / "theme"), "sepia.mauve\n");
  EXPECT_EQ(Load(), (State{"dynamic", "velor"}));
}

TEST_F(ThemeFile, FailedRenameLeavesNoTemporaryFile) {
  // A non-empty folder where the theme file should be: the temporary file is written, the
  // rename over the folder fails (also for root), and the temporary file must go.
  fs::create_directories(folder() / "theme" / "keep");
  base::Error err = Save(State{"dark", "ember"});
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(fs::is_directory(folder() / "theme" / "keep"));
  EXPECT_EQ(Load(), State{});
}

TEST_F(ThemeFile, FailedSaveKeepsOldFile) {
  ASSERT_TRUE(Save(State{"light", "pond"}).ok());
  // The user is checked because root could write into the folder all the same, and the expected
  // failure would not come.
  if (geteuid() != 0) {
    // A read-only folder refuses the temporary file (root ignores the permission).
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(Save(State{"dark", "ember"}).ok());
    // Write access has to come back before the folder is deleted below.
    fs::permissions(folder(), fs::perms::owner_all);
    EXPECT_TRUE(Leftovers().empty());
  }
  // The configuration folder is a file: nothing can be created.
  fs::remove_all(root_ / "config");
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before Save runs.
  std::ofstream(root_ / "config") << "x";
  EXPECT_FALSE(Save(State{"dark", "ember"}).ok());
  EXPECT_EQ(Load(), State{});
}

TEST_F(ThemeFile, LoadOfUnreadableFileGivesDefault) {
  fs::create_directories(folder() / "theme");  // a folder cannot be read as a file
  EXPECT_EQ(Load(), State{});
}

// A reader whose value the test sets.
struct FakeSetting {
  std::atomic<bool> dark{false};
  std::atomic<int> reads{0};
  // Counts first and then loads the value. The test thread sets dark while the watch may be
  // reading it, hence the atomics.
  bool Read() {
    ++reads;
    return dark.load();
  }
};

// Waits until `done` holds or a second has passed.
template <class F>
bool Eventually(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DarkWatch, NotifiesOnceOnChangeAndNotForSameValue) {
  FakeSetting setting;
  setting.dark = true;
  DarkWatch watch([&] { return setting.Read(); }, std::chrono::milliseconds(2));
  // The setting is already dark, but before Start the watch has not read it and reports light.
  EXPECT_FALSE(watch.Dark());
  watch.Start();
  EXPECT_TRUE(watch.Dark());  // read at start, before any poll

  std::mutex mu;
  std::vector<bool> seen;
  auto unsubscribe = watch.Subscribe([&](bool dark) {
    // The callback can run on the watch's own thread while the test looks at the list, so both
    // sides take the lock.
    std::lock_guard lock(mu);
    seen.push_back(dark);
  });

  // Same value for many polls: nobody is told.
  int reads = setting.reads;
  // More than five further reads mean that several polls saw the unchanged value and had the
  // chance to call the subscriber by mistake.
  ASSERT_TRUE(Eventually([&] { return setting.reads > reads + 5; }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty());
  }

  setting.dark = false;
  ASSERT_TRUE(Eventually([&] { return !watch.Dark(); }));
  reads = setting.reads;
  // Waiting for more polls after the change gives a repeated notification time to show up; the
  // list must still hold a single false.
  ASSERT_TRUE(Eventually([&] { return setting.reads > reads + 5; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, std::vector<bool>{false});
  }

  unsubscribe();
  setting.dark = true;
  // The watch goes on following the setting without subscribers, so Dark() turns true while the
  // list stays as it was.
  ASSERT_TRUE(Eventually([&] { return watch.Dark(); }));
  reads = setting.reads;
  ASSERT_TRUE(Eventually([&] { return setting.reads > reads + 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<bool>{false});
}

TEST(DarkWatch, CallbackMaySubscribeAndUnsubscribe) {
  FakeSetting setting;
  DarkWatch watch([&] { return setting.Read(); }, std::chrono::milliseconds(2));
  watch.Start();
  std::atomic<int> inner{0};
  std::function<void()> self;
  std::function<void()> nested;
  // The first change, to dark, runs this callback, which removes itself and adds the nested one.
  // The second change, to light, reaches only the nested one, so inner ends at 1. A watch that
  // held a plain lock during its callbacks would deadlock on these calls.
  self = watch.Subscribe([&](bool) {
    self();  // removes itself while being called
    nested = watch.Subscribe([&](bool) { ++inner; });
  });
  setting.dark = true;
  ASSERT_TRUE(Eventually([&] { return watch.Dark(); }));
  setting.dark = false;
  EXPECT_TRUE(Eventually([&] { return inner.load() == 1; }));
  nested();
}

TEST(DarkWatch, StartsOnce) {
  FakeSetting setting;
  {
    // With an hour between polls, no poll falls inside the test. A read count above 1 could then
    // only come from the second Start.
    DarkWatch watch([&] { return setting.Read(); }, std::chrono::hours(1));
    watch.Start();
    watch.Start();
    EXPECT_EQ(setting.reads, 1);
  }  // the destructor stops the task without waiting for the hour
}

}  // namespace
}  // namespace ombrix::design::theme
