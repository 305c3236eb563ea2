// DNS messages as the tunnel's port-53 traffic brings them: parsing, answers, ageing.
#include "core/dns_message.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::core::dns {
namespace {

std::string Hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}

// An answer to "Example.com A" with two A records, the second name compressed, and an OPT
// record whose "TTL" carries flags rather than a lifetime.
std::string Answer() {
  std::string m = Hex({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 1});
  m += Hex({7}) + "Example" + Hex({3}) + "com" + Hex({0, 0, 1, 0, 1});
  m += Hex({0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 93, 184, 216, 34});  // TTL 3600
  m += Hex({0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 93, 184, 216, 35});       // TTL 30
  m += Hex({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0});                            // OPT
  return m;
}

TEST(DnsMessage, ReadsQueriesAndAnswers) {
  std::string q = BuildQuery(0xbeef, "www.example.org", kTypeAAAA);
  auto qm = Parse(q);
  ASSERT_TRUE(qm);
  EXPECT_EQ(qm->id, 0xbeef);
  EXPECT_FALSE(qm->response);
  ASSERT_EQ(qm->questions.size(), 1u);
  EXPECT_EQ(qm->questions[0].name, "www.example.org");
  EXPECT_EQ(qm->questions[0].type, kTypeAAAA);
  EXPECT_FALSE(qm->min_ttl);

  auto am = Parse(Answer());
  ASSERT_TRUE(am);
  EXPECT_TRUE(am->response);
  EXPECT_EQ(am->questions[0].name, "example.com");  // names compare in lower case
  EXPECT_EQ(am->answers, 2);
  EXPECT_EQ(am->min_ttl, 30u) << "the OPT record's flags are no TTL";
  EXPECT_EQ(am->ttl_offsets.size(), 2u);
}

TEST(DnsMessage, RefusesMessagesThatDoNotAddUp) {
  const std::string header1 = Hex({0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string long_name = header1;
  for (int i = 0; i < 5; ++i) long_name += Hex({63}) + std::string(63, 'a');
  long_name += Hex({0, 0, 1, 0, 1});
  std::string answer = Answer();
  const Case cases[] = {
      {"shorter than a header", Hex({0, 1, 1, 0, 0, 1})},
      {"a question promised but absent", header1},
      {"a label past the end", header1 + Hex({9}) + "abc"},
      {"no type and class", header1 + Hex({1, 'a', 0, 0})},
      {"a pointer to itself", header1 + Hex({0xc0, 12, 0, 1, 0, 1})},
      {"a pointer forwards", header1 + Hex({0xc0, 20, 0, 1, 0, 1, 1, 'a', 0})},
      {"a pointer into the header", header1 + Hex({1, 'a', 0xc0, 2, 0, 1, 0, 1})},
      {"a name over 255 bytes", long_name},
      {"an obsolete label type", header1 + Hex({0x40, 'a', 0, 0, 1, 0, 1})},
      {"a record cut short", answer.substr(0, answer.size() - 3)},
      {"bytes after the last record", answer + "x"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.bytes)) << c.what;
}

TEST(DnsMessage, EmptyAnswersEchoTheQuestionOrSayFormErr) {
  std::string q = BuildQuery(0x4242, "example.com", kTypeAAAA);
  auto a = Parse(EmptyAnswer(q, kNoError));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 0x4242);
  EXPECT_TRUE(a->response);
  EXPECT_EQ(a->rcode, kNoError);
  EXPECT_EQ(a->answers, 0);
  ASSERT_EQ(a->questions.size(), 1u);
  EXPECT_EQ(a->questions[0].type, kTypeAAAA);

  for (std::string garbage : {Hex({0x77, 0x66}), Hex({0x77, 0x66, 1, 0, 0, 1, 0, 0}),
                              Hex({0x77, 0x66, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12})}) {
    std::string f = EmptyAnswer(garbage, kFormErr);
    auto fm = Parse(f);
    ASSERT_TRUE(fm) << "a FORMERR answer is itself well formed";
    EXPECT_EQ(fm->id, 0x7766);
    EXPECT_EQ(fm->rcode, kFormErr);
    EXPECT_TRUE(fm->questions.empty());
  }
  EXPECT_EQ(IdOf(Hex({0x01})), std::nullopt);
}

TEST(DnsMessage, AgeingLowersTtlsAndStopsAtZero) {
  std::string a = Answer();
  auto m = Parse(a);
  ASSERT_TRUE(m);
  Age(a, m->ttl_offsets, 100);
  auto aged = Parse(a);
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->min_ttl, 0u);
  EXPECT_EQ(uint8_t(a[m->ttl_offsets[0] + 2]) << 8 | uint8_t(a[m->ttl_offsets[0] + 3]), 3500);
}

}  // namespace
}  // namespace ombrix::core::dns
