/*
 * Exercises the path a routing setup takes from user input to core routes. Check cleans one rule,
 * CheckAll does the same for a whole Routing and settles the default action, and Resolve turns the
 * result into an ordered list of Route values, consulting a catalogue for category rules. Has and
 * ActionOf cover the catalogue lookup and the action mapping on their own. The expected errors are
 * exact Russian strings, so rewording a message fails these tests.
 */
#include "routing/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "routing/ru.h"

namespace ombrix::routing {
namespace {

using corecfg::Action;
using corecfg::Route;

// Kinds and actions match by exact case, so "Domain" and "Proxy" are refused. Values that are
// blank after trimming count as absent, which is why three blanks give the same message as an
// empty list. The bad value is quoted in its trimmed form.
TEST(Check, Failures) {
  struct Case {
    std::string kind;
    std::vector<std::string> values;
    std::string action;
    std::string want;
  } cases[] = {
      {"domain", {"a.com"}, "Proxy", "неизвестное действие \"Proxy\""},
      {"domain", {"a.com"}, "", "неизвестное действие \"\""},
      {"Domain", {"a.com"}, "proxy", "неизвестный тип \"Domain\""},
      {"geoip", {"ru"}, "direct", "неизвестный тип \"geoip\""},
      {"domain", {"", "  ", "\t\n"}, "proxy", "пустое правило"},
      {"domain", {}, "proxy", "пустое правило"},
      {"domain", {"ok.com", "  bad value  "}, "block", "\"bad value\": это не домен"},
      {"domain", {"keyword:"}, "block", "\"keyword:\": пустое слово"},
      {"ip", {"300.1.1.1"}, "direct", "\"300.1.1.1\": это не IP-адрес и не сеть вида 10.0.0.0/8"},
      {"process", {"a\tb"}, "direct", "\"a\\tb\": неверное имя программы"},
      {"category", {"a b"}, "direct", "\"a b\": неверное имя категории"},
  };
  for (const auto& c : cases) {
    auto got = Check(c.kind, c.values, c.action);
    // Stops here on an unexpected success, before error() is read from a result that has none.
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(Check, TrimsNormalisesAndDeduplicatesInOrder) {
  auto got =
      Check("domain", {" b.com ", "a.com", "A.com", "", "https://B.com/x", "*.c.com"}, "direct");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (Rule{"domain", {"domain:b.com", "domain:a.com", "domain:c.com"}, "direct"}));

  auto ips = Check("ip", {"10.1.2.3/8", "10.0.0.0/8", "192.168.1.1"}, "block");
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ(ips->values, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.1/32"}));
}

// The limit is inclusive: 2000 distinct values pass and 2001 fail.
TEST(Check, ValueLimitCountsDistinctNormalisedValues) {
  auto values = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("host" + std::to_string(i) + ".com");
    return v;
  };
  EXPECT_TRUE(Check("domain", values(2000), "proxy").ok());
  auto over = Check("domain", values(2001), "proxy");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "больше 2000 значений");

  // Duplicates after normalisation do not count.
  auto v = values(2000);
  // These two normalise to the entries for host0.com and host1.com, so 2002 inputs still make 2000
  // distinct values.
  v.push_back("HOST0.com");
  v.push_back("*.host1.com");
  EXPECT_TRUE(Check("domain", v, "proxy").ok());
}

// An empty default action comes back as "proxy". Domains and category names are lowercased and the
// geosite: prefix is removed, while a program name is trimmed but keeps its case.
TEST(CheckAll, NormalisesEveryRuleAndDefaultsToProxy) {
  Routing in{{{"domain", {"Example.COM"}, "direct"},
              {"ip", {"10.1.2.3/8"}, "block"},
              {"process", {" Telegram.exe "}, "proxy"},
              {"category", {"geosite:Category-RU"}, "direct"}},
             true,
             ""};
  auto got = CheckAll(in);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (Routing{{{"domain", {"domain:example.com"}, "direct"},
                            {"ip", {"10.0.0.0/8"}, "block"},
                            {"process", {"Telegram.exe"}, "proxy"},
                            {"category", {"category-ru"}, "direct"}},
                           true,
                           "proxy"}));

  // An explicit default must survive, and the ru flag passes through unchanged.
  in.default_action = "block";
  in.ru = false;
  got = CheckAll(in);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->default_action, "block");
  EXPECT_FALSE(got->ru);
}

TEST(CheckAll, Failures) {
  Routing bad_default{{}, false, "Direct"};
  EXPECT_EQ(CheckAll(bad_default).error().text(),
            "неизвестное действие для остального трафика \"Direct\"");

  // Rule numbers in messages count from one, and the error of the inner check follows the prefix:
  // the fault at index 2 is reported as rule 3.
  Routing third{{{"domain", {"a.com"}, "proxy"},
                 {"ip", {"1.1.1.1"}, "direct"},
                 {"domain", {"good.com", "bad value"}, "block"}},
                false,
                ""};
  EXPECT_EQ(CheckAll(third).error().text(), "правило 3: \"bad value\": это не домен");

  Routing empty_rule{{{"domain", {"a.com"}, "proxy"}, {"ip", {" "}, "direct"}}, false, ""};
  EXPECT_EQ(CheckAll(empty_rule).error().text(), "правило 2: пустое правило");
}

// The limit counts rules as given. These are identical, yet 201 of them fail, so duplicates must
// not be merged before counting.
TEST(CheckAll, RuleLimit) {
  Routing r;
  r.rules.assign(200, Rule{"domain", {"a.com"}, "proxy"});
  EXPECT_TRUE(CheckAll(r).ok());
  r.rules.push_back(Rule{"domain", {"a.com"}, "proxy"});
  auto over = CheckAll(r);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "слишком много правил: больше 200");
}

// Category names mapped to the attributes they carry. category-ru has none, so any "@" suffix on
// it fails to match.
Catalogue Sample() {
  return {{"category-ru", {}}, {"category-ads-all", {"ads", "!cn"}}, {"google", {"cn"}}};
}

// A name may carry several "@" attributes and each must be listed for the category, so @ads@cn
// fails although ads is present. The "!" in "!cn" belongs to the attribute's name.
TEST(Has, NameAndEveryAttribute) {
  Catalogue cats = Sample();
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"category-ru", true},
      {"category-ads-all@ads", true},
      {"category-ads-all@ads@!cn", true},
      {"category-ads-all@cn", false},
      {"category-ads-all@ads@cn", false},
      {"category-ru@ads", false},
      {"missing", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Has(&cats, c.name), c.want) << c.name;
  EXPECT_FALSE(Has(nullptr, "category-ru"));
  Catalogue empty;
  EXPECT_FALSE(Has(&empty, "category-ru"));
}

// Routes keep the order of the rules. Category names the catalogue can't satisfy are dropped, and
// a rule left with none yields no route, so six rules give five routes here. An unrecognised
// action falls back to proxy, and the default action adds no route.
TEST(Resolve, UserRoutesInOrder) {
  Catalogue cats = Sample();
  Routing r{{{"domain", {"domain:a.com", "full:b.com"}, "direct"},
             {"ip", {"10.0.0.0/8"}, "block"},
             {"process", {"app.exe"}, "proxy"},
             {"category", {"category-ads-all@ads", "missing", "google@ads"}, "block"},
             {"category", {"missing", "category-ru@x"}, "direct"},
             {"domain", {"domain:c.com"}, "unknown"}},
            false,
            "direct"};
  EXPECT_EQ(Resolve(r, &cats), (std::vector<Route>{
                                   {{"domain:a.com", "full:b.com"}, {}, {}, Action::kDirect},
                                   {{}, {"10.0.0.0/8"}, {}, Action::kBlock},
                                   {{}, {}, {"app.exe"}, Action::kProxy},
                                   {{"ext:dlc.dat:category-ads-all@ads"}, {}, {}, Action::kBlock},
                                   {{"domain:c.com"}, {}, {}, Action::kProxy},
                               }));
  // Without a catalogue the category rules contribute nothing; the rest still applies.
  EXPECT_EQ(Resolve(r, nullptr).size(), 4u);
}

TEST(Resolve, RussianSetWithoutCatalogue) {
  Routing r{{}, true, ""};
  const Catalogue empty;
  // The cast gives both list elements one type; with a bare nullptr the element type could not be
  // deduced.
  for (const Catalogue* cats : {static_cast<const Catalogue*>(nullptr), &empty}) {
    auto routes = Resolve(r, cats);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0], (Route{{"domain:ru", "domain:su", "domain:xn--p1ai", "domain:xn--80adxhks",
                                 "domain:xn--p1acf", "domain:xn--d1acj3b", "domain:xn--80asehdb",
                                 "domain:xn--80aswg", "domain:xn--c1avg"},
                                {},
                                {},
                                Action::kDirect}));
    EXPECT_EQ(routes[1], (Route{{}, RuNetworks(), {}, Action::kDirect}));
  }
}

// User rules come first, so the block on yandex.ru stands ahead of the wider direct route for
// domain:ru. The category route appears between domains and networks because this catalogue has
// category-ru.
TEST(Resolve, RussianSetComesAfterUserRulesWithCategory) {
  Catalogue cats = Sample();
  Routing r{{{"domain", {"domain:yandex.ru"}, "block"}}, true, ""};
  auto routes = Resolve(r, &cats);
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0], (Route{{"domain:yandex.ru"}, {}, {}, Action::kBlock}));
  EXPECT_EQ(routes[1].domains, RuDomains());
  EXPECT_EQ(routes[2], (Route{{"ext:dlc.dat:category-ru"}, {}, {}, Action::kDirect}));
  EXPECT_EQ(routes[3].ips, RuNetworks());
  for (size_t i = 1; i < routes.size(); ++i) EXPECT_EQ(routes[i].action, Action::kDirect);
}

// Only the exact words "direct" and "block" leave the proxy; an empty or differently cased word
// maps to it.
TEST(ActionOf, Mapping) {
  EXPECT_EQ(ActionOf("direct"), Action::kDirect);
  EXPECT_EQ(ActionOf("block"), Action::kBlock);
  EXPECT_EQ(ActionOf("proxy"), Action::kProxy);
  EXPECT_EQ(ActionOf(""), Action::kProxy);
  EXPECT_EQ(ActionOf("Direct"), Action::kProxy);
}

}  // namespace
}  // namespace ombrix::routing
