/*
 * Checks the child's half of the line protocol and its helpers in memory, with no process
 * involved. Serve reads a configuration line and then commands from a string stream, passes them
 * to a FakeCore and writes marked replies to another stream. The tests compare those replies byte
 * for byte with what the core recorded. The helpers are tested by themselves: cutting error
 * chains, encoding and decoding health records, compacting JSON and writing a reply line.
 */
#include "engine/protocol.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json_full.h"
#include "engine/health.h"
#include "engine/trim.h"

namespace ombrix::engine {
namespace {

// The cut is made after the last " > " with its spaces: "a > b > c d" leaves "c d", while a bare
// ">" does not separate. A text that ends in the separator leaves an empty text, and no error
// stays no error.
TEST(Trim, KeepsTheInnermostCause) {
  EXPECT_TRUE(Trim(base::Error()).ok());
  EXPECT_EQ(Trim(base::Error::New("a > b > c d")).text(), "c d");
  EXPECT_EQ(Trim(base::Error::New("no separator>here")).text(), "no separator>here");
  EXPECT_EQ(Trim(base::Error::New("ends with > ")).text(), "");
}

TEST(Health, JsonMembersAndLenientDecoding) {
  std::vector<Health> list = {{"p0", true, 120, ""}, {"p1", false, 0, "dial: refused"}};
  std::string text = base::Compact(ToJson(list));
  // Members come in alphabetical order and "error" is left out when empty, while a false "alive"
  // and a zero "delay" are still written.
  EXPECT_EQ(text, R"([{"alive":true,"delay":120,"tag":"p0"},)"
                  R"({"alive":false,"delay":0,"error":"dial: refused","tag":"p1"}])");
  EXPECT_EQ(DecodeHealthList(text), list);
  // Member names match whatever their case, and a missing "alive" means false.
  EXPECT_EQ(DecodeHealthList(R"([{"TAG":"p2","Delay":5}])"),
            (std::vector<Health>{{"p2", false, 5, ""}}));
  // A record that does not fit stops decoding; what came before it stays.
  EXPECT_EQ(DecodeHealthList(R"([{"tag":"p0"},{"delay":"slow"},{"tag":"p2"}])"),
            (std::vector<Health>{{"p0", false, 0, ""}}));
  for (const char* bad : {"null", "[]", "{}", "garbage", ""}) {
    EXPECT_TRUE(DecodeHealthList(bad).empty()) << bad;
  }
}

TEST(CompactJson, RemovesOnlyInsignificantWhiteSpace) {
  // The blank in "x y" and the escaped quote and backslash lie inside a string, so they must
  // survive.
  auto c = CompactJson("{\n  \"b\": [1, 2],\r\n\t\"a\": \"x y\\\" \\\\\", \"z\": {}\n}\n");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(*c, R"({"b":[1,2],"a":"x y\" \\","z":{}})");  // member order kept
  EXPECT_FALSE(CompactJson("{\"a\": }").ok());
  EXPECT_FALSE(CompactJson("").ok());
}

TEST(WriteReply, MarksTheLineAndFlattensLineBreaks) {
  std::ostringstream out;
  // The parent reads line by line, so a line break inside a reply would split it; each one becomes
  // a space.
  WriteReply(out, "err first\nsecond\nthird");
  WriteReply(out, "ok");
  EXPECT_EQ(out.str(), "\036OB err first second third\n\036OB ok\n");
}

// A core host that records what it was asked.
class FakeCore : public Core {
 public:
  // No error by default; a test sets it to have the configuration refused.
  base::Error start_err;
  std::string started;
  std::vector<std::vector<std::string>> sums;
  std::vector<Health> health;
  bool stopped = false;

  base::Error Start(std::string_view config) override {
    started = std::string(config);
    return start_err;
  }
  base::Error Stop() override {
    stopped = true;
    return {};
  }
  int64_t Sum(const std::vector<std::string>& names) override {
    sums.push_back(names);
    // Ten for each name, so the reply shows how many names arrived.
    return int64_t(names.size()) * 10;
  }
  std::vector<Health> Observation() override { return health; }
};

TEST(Serve, AnswersCommandsUntilTheInputEnds) {
  FakeCore core;
  core.health = {{"p0", true, 42, ""}};
  // "a,b,,c" splits into four names, the empty one included, which gives 40. Blanks and "\r"
  // around "obs" are trimmed. "sum " is trimmed to "sum", which like "SUM a" and "observe" is
  // unknown.
  std::istringstream in(
      "{\"log\":{}}\n"
      "sum a,b,,c\n"
      "  obs \r\n"
      "sum \n"
      "sum\n"
      "SUM a\n"
      "observe\n"
      "sum x\n"
      "sum cut-off");  // no line end: not a command
  std::ostringstream out;
  EXPECT_TRUE(Serve(in, out, core).ok());
  EXPECT_EQ(core.started, "{\"log\":{}}\n");
  EXPECT_EQ(core.sums, (std::vector<std::vector<std::string>>{{"a", "b", "", "c"}, {"x"}}));
  // The end of the input stops the core.
  EXPECT_TRUE(core.stopped);
  EXPECT_EQ(out.str(),
            "\036OB ok\n"
            "\036OB 40\n"
            "\036OB [{\"alive\":true,\"delay\":42,\"tag\":\"p0\"}]\n"
            "\036OB err unknown command\n"
            "\036OB err unknown command\n"
            "\036OB err unknown command\n"
            "\036OB err unknown command\n"
            "\036OB 10\n");
}

TEST(Serve, EmptyObservationIsNull) {
  FakeCore core;
  std::istringstream in("{}\nobs\n");
  std::ostringstream out;
  EXPECT_TRUE(Serve(in, out, core).ok());
  EXPECT_EQ(out.str(), "\036OB ok\n\036OB null\n");
}

TEST(Serve, RefusedConfigurationIsRepliedAndReturned) {
  FakeCore core;
  core.start_err = base::Error::New("outbound p0:\nunknown protocol");
  std::istringstream in("{}\nsum a\n");
  std::ostringstream out;
  base::Error err = Serve(in, out, core);
  // The caller gets the error with its line break, while the reply is flattened. The "sum a" that
  // follows is never run.
  EXPECT_EQ(err.text(), "outbound p0:\nunknown protocol");
  EXPECT_EQ(out.str(), "\036OB err outbound p0: unknown protocol\n");
  EXPECT_TRUE(core.sums.empty());
}

TEST(Serve, NoConfigurationLineIsAReadFailure) {
  // Even complete JSON counts as cut off without its line end: there is no reply and the core is
  // not started.
  for (const char* input : {"", "{\"cut\": true}"}) {
    FakeCore core;
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_FALSE(Serve(in, out, core).ok()) << input;
    EXPECT_EQ(out.str(), "") << input;
    EXPECT_EQ(core.started, "") << input;
  }
}

}  // namespace
}  // namespace ombrix::engine
