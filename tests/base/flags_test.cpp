#include "base/flags.h"

#include <gtest/gtest.h>

namespace ombrix::base {
namespace {

TEST(Flags, ParsesFlagsBeforeTheVerb) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    std::string name;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "", {}},
      {{"-debug"}, true, "", {}},
      {{"--debug", "version", "extra", "-debug"}, true, "", {"version", "extra", "-debug"}},
      {{"-debug=false", "core"}, false, "", {"core"}},
      {{"-name", "x", "up"}, false, "x", {"up"}},
      {{"-name=y"}, false, "y", {}},
      {{"--", "-debug"}, false, "", {"-debug"}},
      {{"-", "a"}, false, "", {"-", "a"}},
  };
  for (const auto& c : cases) {
    bool debug = false;
    std::string name;
    FlagSet fs("ombrixd");
    fs.Bool("debug", &debug, "подробный лог");
    fs.String("name", &name, "a name");
    auto rest = fs.Parse(c.args);
    ASSERT_TRUE(rest.ok()) << rest.error();
    EXPECT_EQ(debug, c.debug);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(*rest, c.rest);
  }
}

TEST(Flags, Complaints) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--x=1", "core"}, "flag provided but not defined: -x"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    bool debug = false;
    std::string name;
    FlagSet fs("ombrixd");
    fs.Bool("debug", &debug, "");
    fs.String("name", &name, "");
    auto rest = fs.Parse(c.args);
    ASSERT_FALSE(rest.ok());
    EXPECT_EQ(rest.error().text(), c.complaint);
  }
}

}  // namespace
}  // namespace ombrix::base
