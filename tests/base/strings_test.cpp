#include "base/strings.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrix::base {
namespace {

TEST(Strings, Trim) {
  struct Case {
    std::string_view in, chars, want;
  };
  for (const Case& c : std::vector<Case>{
           {"  \t a b \n", kAsciiSpace, "a b"},
           {" \n ", kAsciiSpace, ""},
           {"", kAsciiSpace, ""},
           {"\va\f", kAsciiSpace, "a"},
           {" value\r\n", " \t", "value\r\n"},  // only the characters asked for
           {"--x-y--", "-", "x-y"},
       }) {
    EXPECT_EQ(Trim(c.in, c.chars), c.want) << c.in;
  }
  EXPECT_EQ(TrimSpace("\t x \r"), "x");
}

TEST(Strings, TrimUnicodeSpace) {
  EXPECT_EQ(TrimUnicodeSpace("  \t a b \n"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimUnicodeSpace(" \n "), "");
  EXPECT_EQ(TrimUnicodeSpace(" \xff "), "\xff");  // a bad byte is kept and stops the trim
}

TEST(Strings, EqualFold) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-length"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("Host", "Hosts"));
  EXPECT_FALSE(EqualFold("Ж", "ж"));  // ASCII letters only
  EXPECT_FALSE(EqualFold("[", "{"));  // not letters, even 32 apart
}

}  // namespace
}  // namespace ombrix::base
