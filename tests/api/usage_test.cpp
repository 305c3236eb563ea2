#include <gtest/gtest.h>

#include "api/records.h"

namespace ombrix::api {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

TEST(ParseUsage, Table) {
  struct Case {
    const char* header;
    int64_t upload, download, total;
    std::optional<int64_t> expire;  // Unix seconds
  };
  const Case cases[] = {
      {"upload=10; download = 20 ;total=30; expire=0; foo=1", 10, 20, 30, std::nullopt},
      {"", 0, 0, 0, std::nullopt},
      {"upload=1; download=2; total=3; expire=1767225600", 1, 2, 3, 1767225600},
      {"\tupload\t=\t4\t;  total =5 ", 4, 0, 5, std::nullopt},
      {"expire=-7", 0, 0, 0, std::nullopt},
      // A later piece overrides an earlier one, also back to "no expiry".
      {"upload=1; upload=2; expire=1767225600; expire=0", 2, 0, 0, std::nullopt},
      // Pieces that do not parse leave what came before.
      {"upload=5; upload=abc; upload=; upload=1.5; upload=7 8; upload=0x10", 5, 0, 0, std::nullopt},
      {"download; total; =9; upload==3", 0, 0, 0, std::nullopt},
      {"upload=+7; download=-3; total=+-2", 7, -3, 0, std::nullopt},
      {"upload=9223372036854775807; download=-9223372036854775808; total=9223372036854775808",
       INT64_MAX, INT64_MIN, 0, std::nullopt},
      // Keys are matched exactly in lower case.
      {"Upload=1; DOWNLOAD=2; total =3", 0, 0, 3, std::nullopt},
      {";;; upload=1;;", 1, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Usage u = ParseUsage(c.header);
    EXPECT_EQ(u.upload, c.upload);
    EXPECT_EQ(u.download, c.download);
    EXPECT_EQ(u.total, c.total);
    ASSERT_EQ(u.expire.has_value(), c.expire.has_value());
    if (c.expire) {
      EXPECT_EQ(u.expire->utc(), base::Time::Point(seconds(*c.expire)));
      // Shown in the machine's zone.
      EXPECT_EQ(u.expire->offset(), base::Time::Local(u.expire->utc()).offset());
    }
  }
}

// An expiry beyond what a time can carry stays "far in the future" and formats without fault.
TEST(ParseUsage, ExpiryBeyondTheTimeRange) {
  Usage u = ParseUsage("expire=9223372036854775807");
  ASSERT_TRUE(u.expire.has_value());
  EXPECT_GT(u.expire->utc(), base::Time::Point(seconds(int64_t{7'000'000'000})));
  EXPECT_EQ(u.expire->RFC3339().substr(0, 2), "22");
}

}  // namespace
}  // namespace ombrix::api
