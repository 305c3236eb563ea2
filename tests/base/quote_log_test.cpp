#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "base/quote.h"

namespace ombrix::base {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"Привет, мир", R"("Привет, мир")"},
      {"\xff bad", R"("\xff bad")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"zw\u200b", R"("zw\u200b")"},
      {"\U0001F1F7\U0001F1FA flag", "\"\U0001F1F7\U0001F1FA flag\""},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, AbbreviatedNeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string abbreviated, quoted;
  } cases[] = {
      {"short", 40, "short", R"("short")"},
      {"exactly ten", 11, "exactly ten", R"("exactly ten")"},
      {"abcdefghijkl", 8, "abcde…", R"("abcdefgh"…)"},
      // Cyrillic letters are two bytes each: a cut inside one moves back before it.
      {"Привет", 7, "Пр…", R"("При"…)"},
      {"a\U0001F1F7b", 4, "a…", R"("a"…)"},
      {"\xff\xfe\xfd\xfc\xfb", 4, "\xff…", R"("\xff\xfe\xfd\xfc"…)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Abbreviate(c.in, c.max), c.abbreviated) << c.in;
    EXPECT_EQ(QuoteAbbreviated(c.in, c.max), c.quoted) << c.in;
  }
  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(QuoteAbbreviated(huge), "\"" + std::string(kComplaintQuote, 'x') + "\"…");
}

TEST(Logger, LineShapeAndValueQuoting) {
  std::vector<std::string> lines;
  Logger log(Level::kInfo, [&](std::string_view line) { lines.emplace_back(line); });
  log.Info("started", "version", "v0.5.2", "state", "/var/lib/ombrix connect", "n", 3);
  log.Warn("problem", "code", "offline", "err", Error::New("dial tcp: i/o timeout"));
  log.Info("values", "empty", "", "eq", "a=b", "quote", "say \"hi\"", "ctl", "a\nb", "ru",
           "подключено", "nbsp", "a\u00a0b", "ru_blank", "Не удалось настроить сеть: x", "ru_bad",
           "сеть\xff", "ru_eq", "ключ=значение");
  log.Debug("hidden");
  ASSERT_EQ(lines.size(), 3u);

  std::string first = lines[0];
  ASSERT_EQ(first.rfind("time=", 0), 0u);
  // time=2026-12-22T03:04:05.123Z or with a ±hh:mm offset
  auto space = first.find(' ');
  std::string time = first.substr(5, space - 5);
  EXPECT_TRUE(time.size() == 24 || time.size() == 29) << time;
  EXPECT_EQ(time[19], '.');
  EXPECT_EQ(first.substr(space),
            " level=INFO msg=started version=v0.5.2 state=\"/var/lib/ombrix connect\" n=3\n");
  EXPECT_NE(lines[1].find(" level=WARN msg=problem code=offline err=\"dial tcp: i/o timeout\"\n"),
            std::string::npos);
  EXPECT_NE(lines[2].find(R"( empty="" eq="a=b" quote="say \"hi\"" ctl="a\nb" ru=подключено)"
                          R"( nbsp="a\u00a0b" ru_blank="Не удалось настроить сеть: x")"
                          R"( ru_bad="сеть\xff" ru_eq="ключ=значение")"
                          "\n"),
            std::string::npos)
      << lines[2];
}

TEST(Logger, DebugLevelShowsDebug) {
  int count = 0;
  Logger log(Level::kDebug, [&](std::string_view) { ++count; });
  log.Debug("shown");
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(log.Enabled(Level::kDebug));
}

}  // namespace
}  // namespace ombrix::base
