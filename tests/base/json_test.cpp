#include "base/json_full.h"

#include <gtest/gtest.h>

namespace ombrix::base {
namespace {

TEST(Json, MembersAreSortedAndIndentedWithoutTrailingNewline) {
  Json j = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", Json::array()}}}};
  EXPECT_EQ(Compact(j), R"({"alpha":{"a":[],"b":true},"zeta":1})");
  EXPECT_EQ(Indented(j),
            "{\n  \"alpha\": {\n    \"a\": [],\n    \"b\": true\n  },\n  \"zeta\": 1\n}");
}

TEST(Json, ParseComplaints) {
  struct Case {
    std::string input;
    bool ok;
    std::string complaint;
  } cases[] = {
      {"", false, "unexpected end of JSON input"},
      {"  \n", false, "unexpected end of JSON input"},
      {"{", false, "parse error"},
      {"nope", false, "parse error"},
      {R"({"a":1})", true, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.input);
    EXPECT_EQ(r.ok(), c.ok) << c.input;
    if (!c.ok) {
      EXPECT_NE(r.error().text().find(c.complaint), std::string::npos) << r.error();
    }
  }
}

TEST(Json, ComplaintsNameThePlaceAndNeverQuoteTheInput) {
  const std::string secret(5 << 20, 's');
  struct Case {
    std::string name, input, complaint;
  } cases[] = {
      {"unterminated long string", R"({"password":")" + secret,
       "parse error at line 1, column " + std::to_string(secret.size() + 14) +
           ": syntax error while parsing value - invalid string: missing closing quote"},
      {"bytes that are not UTF-8", "{\"a\":\"x\xff\xfey\"}",
       "parse error at line 1, column 8: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte"},
      {"bad literal on line 2", "{\"a\":\n  tru}",
       "parse error at line 2, column 6: syntax error while parsing value - invalid literal"},
      {"number too large", "[1" + std::string(400, '0') + "]", "number overflow"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.complaint) << c.name;
  }
}

TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string brackets(200, '[');
  struct Case {
    std::string name, input, complaint;  // no complaint: parses
  } cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, "[", "1", "]"), ""},
      {"objects at the limit", nested(kMaxJsonDepth, R"({"a":)", "1", "}"), ""},
      {"arrays past the limit", nested(kMaxJsonDepth + 1, "[", "1", "]"),
       "parse error at line 1, column 129: nesting deeper than 128 levels"},
      {"mixed past the limit", nested(kMaxJsonDepth / 2 + 1, R"({"a":[)", "1", "]}"),
       "parse error at line 1, column 385: nesting deeper than 128 levels"},
      {"brackets inside strings", R"(["\")" + brackets + R"(", ")" + brackets + R"("])", ""},
      {"string ending in a backslash", R"(["\\", )" + nested(kMaxJsonDepth, "[", "", "]") + "]",
       "parse error at line 1, column 135: nesting deeper than 128 levels"},
      {"100000 deep on line 2", "\n" + nested(100000, "[", "", "]"),
       "parse error at line 2, column 129: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.input);
    if (c.complaint.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      if (r.ok()) {
        EXPECT_FALSE(Compact(*r).empty());
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.complaint) << c.name;
    }
  }
}

TEST(Json, WritingTextThatIsNotUTF8ReplacesTheBadBytes) {
  Json j = {{"err", "bad \xff\xc3( end"}};
  EXPECT_EQ(Compact(j), "{\"err\":\"bad \uFFFD\uFFFD( end\"}");
  EXPECT_EQ(Indented(j), "{\n  \"err\": \"bad \uFFFD\uFFFD( end\"\n}");
}

TEST(Json, MemberPrefersExactKeyThenIgnoresCase) {
  Json j = {{"Selected", "x"}, {"selected", "y"}, {"AUTO_CONNECT", true}};
  EXPECT_EQ(*Member(j, "selected"), "y");
  EXPECT_EQ(*Member(j, "auto_connect"), true);
  EXPECT_EQ(Member(j, "routing"), nullptr);
  EXPECT_EQ(Member(Json::array(), "x"), nullptr);
}

TEST(Json, TypedReads) {
  Json j = {{"s", "t"},     {"b", false},
            {"n", -3},      {"u", 18446744073709551615ull},
            {"z", nullptr}, {"t", "2024-01-02T03:04:05.5+03:00"}};
  EXPECT_EQ(**GetString(j, "s"), "t");
  EXPECT_EQ(**GetBool(j, "b"), false);
  EXPECT_EQ(**GetInt(j, "n"), -3);
  EXPECT_EQ(**GetUint(j, "u"), 18446744073709551615ull);
  EXPECT_FALSE(GetString(j, "z")->has_value());
  EXPECT_FALSE(GetString(j, "missing")->has_value());
  EXPECT_EQ((*GetTime(j, "t"))->RFC3339(), "2024-01-02T03:04:05.5+03:00");

  auto wrong = GetBool(j, "s");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "json: cannot unmarshal string into field s of type bool");
  EXPECT_FALSE(GetInt(j, "u").ok());  // does not fit
  EXPECT_FALSE(GetUint(j, "n").ok());
  EXPECT_FALSE(GetTime(j, "s").ok());
}

// Reads `key` as a value of `kind` ("string", "bool", ...).
void ReadAs(JsonReader& r, std::string_view kind, std::string_view key) {
  std::string text;
  bool flag = false;
  int64_t number = 0;
  float fraction = 0;
  Time time;
  std::vector<std::string> list;
  if (kind == "string") r.Read(key, text);
  if (kind == "bool") r.Read(key, flag);
  if (kind == "int") r.Read(key, number);
  if (kind == "float") r.Read(key, fraction);
  if (kind == "time") r.Read(key, time);
  if (kind == "object") (void)r.Object(key);
  if (kind == "array") (void)r.Array(key);
  if (kind == "strings") r.Read(key, list);
}

// Each read names what it expected, so a reader with its own wording can say it its way; the
// default wording tells a list that is not a list from an item that is not a text.
TEST(Json, ReaderWordsMismatchesThroughItsWording) {
  auto wording = [](const Json& got, std::string_view key, JsonWant want) {
    return Errorf("{} wanted {} got {}", key, int(want), got.type_name());
  };
  Json j = {{"s", 1}, {"list", {"a", 2}}, {"o", "x"}, {"big", 18446744073709551615ull}};
  struct Case {
    std::string kind, key, want, by_default;
  } cases[] = {
      {"string", "s", "s wanted 0 got number",
       "json: cannot unmarshal number into field s of type string"},
      {"bool", "o", "o wanted 1 got string",
       "json: cannot unmarshal string into field o of type bool"},
      {"int", "big", "big wanted 2 got number",
       "json: cannot unmarshal number into field big of type int64"},
      {"float", "o", "o wanted 4 got string",
       "json: cannot unmarshal string into field o of type float32"},
      {"time", "s", "s wanted 5 got number",
       "json: cannot unmarshal number into field s of type time"},
      {"object", "o", "o wanted 6 got string",
       "json: cannot unmarshal string into field o of type object"},
      {"array", "o", "o wanted 7 got string",
       "json: cannot unmarshal string into field o of type array"},
      {"strings", "o", "o wanted 8 got string",
       "json: cannot unmarshal string into field o of type array"},
      {"strings", "list", "list wanted 9 got number",
       "json: cannot unmarshal number into field list of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.key);
    JsonReader own(j, wording);
    ReadAs(own, c.kind, c.key);
    EXPECT_EQ(own.error().text(), c.want);
    JsonReader plain(j);
    ReadAs(plain, c.kind, c.key);
    EXPECT_EQ(plain.error().text(), c.by_default);
  }
}

TEST(Json, IfSetAndIfTimedOmitEmptyValues) {
  Json j = Json::object();
  SetIfSet(j, "empty_text", std::string());
  SetIfSet(j, "false", false);
  SetIfSet(j, "zero", int64_t{0});
  SetIfSet(j, "zero_f", 0.0);
  SetIfSet(j, "empty_list", Json::array());
  SetIfSet(j, "empty_object", Json::object());
  SetIfSet(j, "null", Json());
  SetIfTimed(j, "zero_time", Time());
  EXPECT_EQ(Compact(j), "{}");

  SetIfSet(j, "text", "a");
  SetIfSet(j, "true", true);
  SetIfSet(j, "n", int64_t{5});
  SetIfSet(j, "f", 0.5);
  SetIfSet(j, "list", Json::array({1}));
  SetIfTimed(j, "at", Time::FromUTC(Time::Point(std::chrono::seconds(0))));
  EXPECT_EQ(Compact(j),
            R"({"at":"1970-01-01T00:00:00Z","f":0.5,"list":[1],"n":5,"text":"a","true":true})");
}

}  // namespace
}  // namespace ombrix::base
