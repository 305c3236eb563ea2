#include "base/json_box.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/json_full.h"

namespace ombrix::base {
namespace {

TEST(JsonBox, CopiesAreDeepAndCompareByContent) {
  JsonBox a(Json{{"tag", "p0"}, {"settings", {{"port", 1080}}}});
  JsonBox b = a;
  EXPECT_EQ(a, b);
  (*b)["settings"]["port"] = 1081;
  EXPECT_EQ((*a)["settings"]["port"], 1080);
  EXPECT_FALSE(a == b);

  JsonBox c;
  c = b;
  (*b)["tag"] = "p1";
  EXPECT_EQ((*c)["tag"], "p0");
  c = c;  // self-assignment keeps the value
  EXPECT_EQ((*c)["settings"]["port"], 1081);
}

TEST(JsonBox, EmptyAndMovedFromBoxesReadAsNull) {
  JsonBox empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(empty, JsonBox(Json()));
  EXPECT_FALSE(empty == JsonBox(Json::object()));

  JsonBox full(Json{{"a", 1}});
  JsonBox taken = std::move(full);
  EXPECT_EQ((*taken)["a"], 1);
  EXPECT_TRUE(std::as_const(full)->is_null());  // NOLINT(bugprone-use-after-move)
  JsonBox copy_of_empty = full;                 // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy_of_empty, empty);

  // Writing through an empty box gives it a value of its own.
  (*full)["b"] = 2;
  EXPECT_EQ(*full, Json({{"b", 2}}));
  EXPECT_EQ((*taken)["a"], 1);
}

}  // namespace
}  // namespace ombrix::base
