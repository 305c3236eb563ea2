/*
 * Checks the systemd unit text built for a given program path, and the quoting of that path for
 * ExecStart. Bad paths must come back as an error result, not as text.
 */
#include "winsvc/unit.h"

#include <gtest/gtest.h>

namespace ombrix::winsvc {
namespace {

TEST(UnitFile, PointsAtTheProgramAndKeepsTheRest) {
  auto unit = UnitFile("/opt/ombrix/ombrixd");
  ASSERT_TRUE(unit.ok()) << unit.error();
  // The newlines on both sides make this match a whole line, so extra arguments or a quoted path
  // would fail.
  EXPECT_NE(unit->find("\nExecStart=/opt/ombrix/ombrixd\n"), std::string::npos) << *unit;
  EXPECT_EQ(unit->find("ExecStart=/usr/bin/ombrixd"), std::string::npos);
  for (const char* line : {"Type=notify", "Restart=on-failure", "ProtectSystem=full",
                           "NoNewPrivileges=yes", "LimitNOFILE=", "WantedBy=multi-user.target",
                           "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE"}) {
    EXPECT_NE(unit->find(line), std::string::npos) << line;
  }
}

TEST(UnitFile, QuotesWhatSystemdWouldReadOtherwise) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/ombrixd", "/usr/bin/ombrixd"},
      {"/opt/Ombrix Connect/ombrixd", "\"/opt/Ombrix Connect/ombrixd\""},
      {"/opt/100%/ombrixd", "/opt/100%%/ombrixd"},
      {"/opt/$HOME/ombrixd", "/opt/$$HOME/ombrixd"},
      {"/opt/a\"b/ombrixd", "\"/opt/a\\\"b/ombrixd\""},
      {"/opt/a\\b/ombrixd", "\"/opt/a\\\\b/ombrixd\""},
  };
  // A space, quote or backslash puts the path in double quotes, while % and $ are only doubled:
  // /opt/100%/ombrixd becomes /opt/100%%/ombrixd, unquoted.
  for (const Case& c : cases) EXPECT_EQ(QuoteExecPath(c.path), c.exec) << c.path;

  // Relative, empty and multi-line paths; a newline in the last would otherwise start new
  // directives in the unit.
  for (const char* bad : {"ombrixd", "", "/opt/x\n[Service]\nExecStartPre=/bin/evil"}) {
    EXPECT_FALSE(UnitFile(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace ombrix::winsvc
