// The service program's verbs install, uninstall and start, run as a user runs them, against
// the stand-in for systemd's manager.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "base/file.h"
#include "fake_systemd.h"
#include "temp_dir.h"
#include "winsvc/unit.h"

namespace ombrix::winsvc {
namespace {

struct Outcome {
  int code = -1;
  std::string err;
};

// The verb goes unquoted into a shell command, so "start extra words" reaches the program as three
// arguments. Redirection order matters: stderr joins the pipe first, then stdout alone goes to
// /dev/null, so err holds only stderr.
Outcome Ombrixd(const std::string& verb) {
  Outcome o;
  FILE* p = ::popen((std::string(OMBRIXD_PATH) + " " + verb + " 2>&1 >/dev/null").c_str(), "r");
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.err.append(buf, n);
  int status = ::pclose(p);
  // pclose gives a wait status, not an exit code; -1 marks a shell that did not exit normally.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(Verbs, ReportServiceControlFailuresAndStartTheService) {
  testing::TempDir dir("ombrix-verbs");
  testing::FakeSystemd systemd(dir.path());
  if (!systemd.ok()) GTEST_SKIP() << "no private bus";
  struct Case {
    const char* verb;
    bool installed;
    bool deny;
    int code;
    std::string err;
  } cases[] = {
      {"start", false, false, 1, "ombrixd: служба не установлена: переустановите Ombrix Connect\n"},
      {"uninstall", false, false, 1, "ombrixd: служба не установлена\n"},
      {"install", true, false, 1, "ombrixd: служба уже установлена\n"},
      {"start", true, true, 1, "ombrixd: systemd LoadUnit: Access denied\n"},
      {"start", true, false, 0, ""},
      {"start extra words", true, false, 0, ""},
  };
  // One fake manager serves all cases in turn, so both switches are set before each run to keep a
  // denial from leaking into the next case.
  for (const Case& c : cases) {
    systemd.SetLoaded(c.installed);
    systemd.DenyAll(c.deny);
    Outcome got = Ombrixd(c.verb);
    EXPECT_EQ(got.code, c.code) << c.verb;
    EXPECT_EQ(got.err, c.err) << c.verb;
  }
  // Read after the loop, so this sees the state left by the last cases, two starts that were not
  // denied.
  EXPECT_EQ(systemd.Active(), "active");
  EXPECT_TRUE(systemd.Enabled());
}

}  // namespace
}  // namespace ombrix::winsvc
