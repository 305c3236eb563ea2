/*
 * Checks the functions that turn what a user typed into the one form used in routing rules, or
 * into an error text. Each table pairs an input with its result, and RunCases feeds the rows to
 * one function. Host is the base for plain domains, so both tables share some inputs and the same
 * error.
 */
#include "routing/normalize.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::routing {
namespace {

// A row that expects failure must say so with a third value, false; want then holds the error
// text.
struct Case {
  std::string in;
  std::string want;  // the normalised value, or the failure text
  bool ok = true;
};

using Normaliser = base::Result<std::string> (*)(std::string_view);

// A wrong outcome ends this table at once, because the value or error read next would not exist. A
// wrong text is only noted and the remaining rows still run.
void RunCases(const char* name, Normaliser fn, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = fn(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << name << "(" << c.in << "): " << got.error().text();
      EXPECT_EQ(*got, c.want) << name << "(" << c.in << ")";
    } else {
      ASSERT_FALSE(got.ok()) << name << "(" << c.in << ") gave " << *got;
      EXPECT_EQ(got.error().text(), c.want) << name << "(" << c.in << ")";
    }
  }
}

const std::string kNotDomain = "это не домен";

TEST(Normalize, Host) {
  RunCases("host", Host,
           {
               {"example.com", "example.com"},
               {"scheme://Example.COM:8443/path?q", "example.com"},
               {"https://user.example.org/a/b", "user.example.org"},
               {"*.example.com", "example.com"},
               {".example.com.", "example.com"},
               {"*..example.com", "example.com"},  // "*." then "."
               {"EXAMPLE.com:443", "example.com"},
               {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
               {"Пример.РФ", "xn--e1afmkfd.xn--p1ai"},
               {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
               {"faß.de", "xn--fa-hia.de"},  // non-transitional: ß stays
               {"a-b.c-d", "a-b.c-d"},
               {"localhost", "localhost"},
               {"1.2.3.4", "1.2.3.4"},
               {std::string(70, 'a') + ".com", std::string(70, 'a') + ".com"},  // no length check
               {"exa mple.com", kNotDomain, false},
               {"under_score.com", kNotDomain, false},
               {"-lead.com", kNotDomain, false},
               {"trail-.com", kNotDomain, false},
               {"ab--cd.com", kNotDomain, false},  // hyphens in the third and fourth place
               {"a..b", kNotDomain, false},
               {"", kNotDomain, false},
               {"*.", kNotDomain, false},
               {"https://", kNotDomain, false},
               {"exa\xe2\x80\x8dmple.com", kNotDomain, false},  // a zero-width joiner
               {"\xd7\x90\xd7\x91.1com", kNotDomain, false},  // bidi: RTL label beside a digit one
               {"xn--zz.com", kNotDomain, false},             // bad punycode
               {"a!b.com", kNotDomain, false},
           });
}

// Input without a known prefix is cleaned as a host and gets "domain:". A keyword is put in lower
// case but not turned into xn-- form, and a regexp is kept letter for letter, since changing case
// could change its meaning; it only has to compile.
TEST(Normalize, Domain) {
  RunCases("domain", Domain,
           {
               {"Example.COM", "domain:example.com"},
               {"scheme://Example.COM:8443/path?q", "domain:example.com"},
               {"*.example.com", "domain:example.com"},
               {".example.com.", "domain:example.com"},
               {"example.com:8080", "domain:example.com"},
               {"full:Sub.Example.com", "full:sub.example.com"},
               {"domain:*.Example.com", "domain:example.com"},
               {"keyword:YouTube", "keyword:youtube"},
               {"keyword:ЯНДЕКС", "keyword:яндекс"},
               {"regexp:^A.*", "regexp:^A.*"},
               {"regexp:(?i)Ya\\.ru$", "regexp:(?i)Ya\\.ru$"},
               {"Full:x", "domain:full"},  // prefixes are case-sensitive: a host with a port
               {"Keyword:x", "domain:keyword"},
               {"москва.москва", "domain:xn--80adxhks.xn--80adxhks"},
               {"keyword:", "пустое слово", false},
               {"regexp:(a", "неверное регулярное выражение", false},
               {"regexp:a[", "неверное регулярное выражение", false},
               {"full:", kNotDomain, false},
               {"full:a b", kNotDomain, false},
               {"bad_label.com", kNotDomain, false},
           });
}

TEST(Normalize, Network) {
  const std::string bad = "это не IP-адрес и не сеть вида 10.0.0.0/8";
  RunCases("network", Network,
           {
               {"10.1.2.3/8", "10.0.0.0/8"},
               {"192.168.1.1", "192.168.1.1/32"},
               {"192.168.1.77/26", "192.168.1.64/26"},
               {"0.0.0.0/0", "0.0.0.0/0"},
               {"8.8.8.8/32", "8.8.8.8/32"},
               {"2001:db8::1", "2001:db8::1/128"},
               {"2001:DB8:0:0::1/32", "2001:db8::/32"},
               {"2001:db8:ffff::1/35", "2001:db8:e000::/35"},
               {"fe80::1%eth0", "fe80::1/128"},
               {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
               {"::/0", "::/0"},
               {"300.1.1.1", bad, false},
               {"1.2.3", bad, false},
               {"01.2.3.4", bad, false},
               {"1.2.3.4/33", bad, false},
               {"2001:db8::/129", bad, false},
               {"1.2.3.4/", bad, false},
               {"1.2.3.4/08", bad, false},
               {"1.2.3.4/-1", bad, false},
               {"1.2.3.4/ 8", bad, false},
               {"1.2.3.4%eth0", bad, false},
               {"fe80::1%", bad, false},
               {"fe80::1%eth0/64", bad, false},
               {"example.com", bad, false},
               {"", bad, false},
           });
}

// An accepted name comes back unchanged, with its case, spaces and path; line breaks and tabs are
// refused.
TEST(Normalize, Process) {
  const std::string bad = "неверное имя программы";
  RunCases("process", Process,
           {
               {"firefox", "firefox"},
               {"C:\\Program Files\\App\\App.EXE", "C:\\Program Files\\App\\App.EXE"},
               {"/usr/bin/Telegram Desktop", "/usr/bin/Telegram Desktop"},
               {"a\nb", bad, false},
               {"a\rb", bad, false},
               {"a\tb", bad, false},
           });
}

// After the optional "geosite:" comes a name and any number of "@" attributes, all returned in
// lower case. Empty parts are refused on either side of an "@", as in "ru@", "@ads" and "ru@@ads".
TEST(Normalize, Category) {
  const std::string bad = "неверное имя категории";
  RunCases("category", Category,
           {
               {"geosite:Category-Ads-All@!cn", "category-ads-all@!cn"},
               {"category-ru", "category-ru"},
               {"GOOGLE@ads@!CN", "google@ads@!cn"},
               {"geosite:geosite:x", bad, false},  // only one prefix comes off
               {"Geosite:ru", bad, false},         // the prefix is lower case only
               {"category ru", bad, false},
               {"ru@", bad, false},
               {"@ads", bad, false},
               {"ru@@ads", bad, false},
               {"geosite:", bad, false},
               {"ru_1", bad, false},
           });
}

TEST(Normalize, Lower) {
  EXPECT_EQ(Lower("AbC ЁЖ"), "abc ёж");
  // One bad byte becomes three, so the result can be longer than the input.
  EXPECT_EQ(Lower("a\xff"), "a\xef\xbf\xbd");  // an invalid byte becomes U+FFFD
}

}  // namespace
}  // namespace ombrix::routing
