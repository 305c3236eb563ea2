/*
 * Checks the geodata library from bytes to answers: lists built in memory are serialised and
 * parsed back, damaged or extended bytes go to the parsers, and references are split and looked
 * up. The shared sample holds both CN and cn, so a lookup that ignores case has two entries to
 * choose between. Each test builds its own data and reads nothing from disk, so the tests can run
 * in any order.
 */
#include "geodata/geodata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::geodata {
namespace {

// Attributes made here are all boolean true with integer 0; a test that needs an integer attribute
// appends it itself.
Domain D(DomainType type, std::string value, std::vector<std::string> attrs = {}) {
  Domain d{type, std::move(value), {}};
  for (auto& a : attrs) d.attributes.push_back(Attribute{std::move(a), true, 0});
  return d;
}

// The order matters, since tests index into this list: cats[1] must stay the ads category, and cn
// must come after CN.
std::vector<Category> Sample() {
  return {
      {"CN", {D(DomainType::kDomain, "baidu.com")}},
      {"CATEGORY-ADS-ALL",
       {D(DomainType::kDomain, "ads.example", {"ads"}),
        D(DomainType::kFull, "track.example", {"ads", "!cn"}),
        D(DomainType::kRegex, "^x[0-9]+\\.example$"), D(DomainType::kPlain, "banner")}},
      {"cn", {D(DomainType::kFull, "later.cn", {"cn"})}},
  };
}

TEST(Geodata, RoundTripKeepsEveryField) {
  auto cats = Sample();
  // A negative integer covers the attribute form that the sample lacks.
  cats[1].domains[0].attributes.push_back(Attribute{"weight", false, -7});
  auto parsed = ParseCategories(SerializeCategories(cats));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(*parsed, cats);
}

TEST(Geodata, EmptyInputIsAnEmptyList) {
  auto parsed = ParseCategories("");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->empty());
}

// The third input nests the fault: the outer length 3 fits, but the inner field claims 5 bytes and
// has one.
TEST(Geodata, GarbageFailsToDecode) {
  // Field 1 as a length-delimited value that runs past the end, then a truncated varint.
  for (std::string bad : {std::string("\x0a\x7f"
                                      "abc"),
                          std::string("\x08\xff\xff"), std::string("\x0a\x03\x0a\x05x")}) {
    EXPECT_FALSE(ParseCategories(bad).ok()) << testing::PrintToString(bad);
  }
}

TEST(Geodata, UnknownFieldsAreSkipped) {
  std::string bytes = SerializeCategories({{"RU", {D(DomainType::kDomain, "ya.ru")}}});
  // The tag 0x7a is 15 * 8 + 2, then come length 2 and the bytes "hi", 4 bytes in all.
  bytes += std::string("\x7a\x02hi", 4);  // field 15, length-delimited: unknown to the layout
  auto parsed = ParseCategories(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].name, "RU");
}

TEST(Geodata, CategoryAttributesSummariseEachCategory) {
  auto parsed = ParseCategoryAttributes(SerializeCategories(Sample()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].name, "CN");
  EXPECT_TRUE((*parsed)[0].attributes.empty());
  EXPECT_EQ((*parsed)[1].name, "CATEGORY-ADS-ALL");
  // Two domains carry "ads", yet it is listed once, in order of first appearance.
  EXPECT_EQ((*parsed)[1].attributes, (std::vector<std::string>{"ads", "!cn"}));
  EXPECT_EQ((*parsed)[2].attributes, (std::vector<std::string>{"cn"}));
  EXPECT_FALSE(ParseCategoryAttributes(std::string("\x0a\x7f"
                                                   "abc"))
                   .ok());
}

TEST(Geodata, ParseReference) {
  struct Case {
    std::string ref, name;
    std::vector<std::string> attrs;
  } cases[] = {
      {"category-ru", "category-ru", {}},
      {"category-ads-all@ads", "category-ads-all", {"ads"}},
      {"google@!cn@ads", "google", {"!cn", "ads"}},
      {"x@", "x", {""}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    Reference r = ParseReference(c.ref);
    EXPECT_EQ(r.name, c.name) << c.ref;
    EXPECT_EQ(r.attributes, c.attrs) << c.ref;
  }
}

// "Cn" matches both CN and cn, and the later one gives later.cn instead of baidu.com. A mere
// prefix such as category-ads finds nothing.
TEST(Geodata, FindCategoryIgnoresCaseAndPrefersTheLaterEntry) {
  auto cats = Sample();
  const Category* cn = FindCategory(cats, "Cn");
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->domains[0].value, "later.cn");
  EXPECT_NE(FindCategory(cats, "category-ads-all"), nullptr);
  EXPECT_EQ(FindCategory(cats, "category-ads"), nullptr);
}

// A domain must carry all the attributes asked for: ads.example has no "!cn", so the third case
// leaves only track.example. A known category with no matching domain gives an empty list, while
// an unknown category is an error.
TEST(Geodata, LookupFiltersByEveryAttribute) {
  auto cats = Sample();
  struct Case {
    std::string ref;
    std::vector<std::string> values;
  } cases[] = {
      {"category-ads-all", {"ads.example", "track.example", "^x[0-9]+\\.example$", "banner"}},
      {"category-ads-all@ads", {"ads.example", "track.example"}},
      {"CATEGORY-ADS-ALL@ADS@!cn", {"track.example"}},
      {"category-ads-all@cn", {}},
  };
  for (const auto& c : cases) {
    auto got = Lookup(cats, c.ref);
    ASSERT_TRUE(got.ok()) << c.ref;
    std::vector<std::string> values;
    for (const auto& d : *got) values.push_back(d.value);
    EXPECT_EQ(values, c.values) << c.ref;
  }
  auto missing = Lookup(cats, "nope@ads");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "category \"nope\" not found");
}

}  // namespace
}  // namespace ombrix::geodata
