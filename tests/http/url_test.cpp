/*
 * Checks percent-escaping, form encoding and URL splitting on fixed texts, including malformed
 * ones that a parser must drop or refuse.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace ombrix::http {
namespace {

TEST(Url, Escaping) {
  EXPECT_EQ(QueryEscape("openid offline_access"), "openid+offline_access");
  EXPECT_EQ(QueryEscape("a/b?c=d&e~"), "a%2Fb%3Fc%3Dd%26e~");
  EXPECT_EQ(QueryEscape("ж"), "%D0%B6");
  // In a path the slash is escaped and a space becomes %20, not the plus sign of a query.
  EXPECT_EQ(PathEscape("dev/1 x"), "dev%2F1%20x");
  EXPECT_EQ(PathEscape("a:b@c=d+e$&"), "a:b@c=d+e$&");
  EXPECT_EQ(PathEscape("a;b,c?"), "a%3Bb%2Cc%3F");
}

TEST(Url, FormsRoundTripWithSortedNames) {
  Values v{{"state", {"s 1"}}, {"audience", {"connect"}}, {"scope", {"a b", "c"}}};
  std::string encoded = EncodeForm(v);
  EXPECT_EQ(encoded, "audience=connect&scope=a+b&scope=c&state=s+1");
  EXPECT_EQ(ParseQuery(encoded), v);
  // A pair with a broken escape (%zz) is dropped without failing the rest, the gap in && is
  // skipped, and c without an equals sign gets an empty value.
  Values odd = ParseQuery("a=%zz&b=2&&c&d=%41");
  EXPECT_EQ(odd, (Values{{"b", {"2"}}, {"c", {""}}, {"d", {"A"}}}));
  EXPECT_EQ(First(odd, "b"), "2");
  EXPECT_EQ(First(odd, "missing"), "");
}

TEST(Url, Parse) {
  // The scheme is lowered but the host keeps its case, and the fragment is dropped. A cut escape,
  // a control character, a scheme starting with a digit and a space in the host are refused.
  struct Case {
    std::string text;
    bool ok;
    URL want;
  } cases[] = {
      {"http://127.0.0.1:5555/callback?code=x&state=y#frag", true,
       {"http", "127.0.0.1:5555", "/callback", "code=x&state=y"}},
      {"HTTPS://Example.com", true, {"https", "Example.com", "", ""}},
      {"/callback?state=1", true, {"", "", "/callback", "state=1"}},
      {"just words", true, {"", "", "just words", ""}},
      {"http://host/a%2", false, {}},
      {"http://host/\x01", false, {}},
      {"1http://host/", false, {}},
      {"http://ho st/", false, {}},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.want.scheme) << c.text;
    EXPECT_EQ(u->host, c.want.host) << c.text;
    EXPECT_EQ(u->path, c.want.path) << c.text;
    EXPECT_EQ(u->query, c.want.query) << c.text;
  }
}

}  // namespace
}  // namespace ombrix::http
