/*
 * Checks that wrapping an error adds text in front but keeps its identity and payload reachable,
 * and that a Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace ombrix::base {
namespace {

// Is compares identity, not text, so tests must refer to this one object.
const Error& ErrSample = Sentinel("sample");

struct Payload {
  std::string code;
};

TEST(Error, SentinelIsRecognisedThroughWraps) {
  Error wrapped = Error::Wrap("state", Error::Wrap("load", ErrSample));
  EXPECT_EQ(wrapped.text(), "state: load: sample");
  EXPECT_TRUE(wrapped.Is(ErrSample));
  // Same text, different identity.
  EXPECT_FALSE(Error::New("sample").Is(ErrSample));
}

TEST(Error, WrapOfSuccessStaysSuccess) {
  // Wrapping a success adds no text and makes no error, so a result can be wrapped unchecked.
  Error ok = Error::Wrap("ctx", Error());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
}

TEST(Error, PayloadFoundThroughWrapsAndWithCause) {
  Error inner = Error::WithPayload("no access: blocked", Payload{"blocked"});
  // WithCause uses its text as given, so the cause's text is repeated by hand.
  Error outer = Error::WithCause("connect failed (no access: blocked)", inner);
  const Payload* p = Error::Wrap("daemon", outer).As<Payload>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, "blocked");
  EXPECT_EQ(ErrSample.As<Payload>(), nullptr);
  EXPECT_EQ(outer.cause(), inner);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Errorf("bad {}", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad 1");
}

}  // namespace
}  // namespace ombrix::base
