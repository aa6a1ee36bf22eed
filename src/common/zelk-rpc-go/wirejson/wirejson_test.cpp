/*
 * Checks how member lookup and the typed readers treat letter case, null, missing members and
 * values that do not fit the target type.
 */
#include "common/zelk-rpc-go/wirejson/wirejson.h"

#include <gtest/gtest.h>

namespace zelk::wirejson {
namespace {

TEST(WireJsonTest, MemberMatchesExactFirstThenIgnoringCase) {
  // UID comes before uid, so a scan that only ignored case would answer 5 instead of 7.
  auto j = Json::parse(R"({"UID":5,"uid":7,"Name":"a"})");
  ASSERT_NE(Member(j, "uid"), nullptr);
  EXPECT_EQ(*Member(j, "uid"), 7);
  EXPECT_EQ(*Member(j, "name"), "a");
  EXPECT_EQ(Member(j, "missing"), nullptr);
  EXPECT_EQ(Member(Json::array(), "uid"), nullptr);
}

TEST(WireJsonTest, ReadersKeepZeroOnAbsentOrNullAndFailOnWrongKind) {
  auto j = Json::parse(R"({"N":null,"S":"x","I":-3,"Big":5000000000,"B":true})");
  std::int64_t i = 0;
  ASSERT_TRUE(Read(j, "n", i));
  EXPECT_EQ(i, 0);
  ASSERT_TRUE(Read(j, "i", i));
  EXPECT_EQ(i, -3);
  std::int32_t small = 0;
  // 5000000000 is above 2147483647, the largest std::int32_t, so it must fail rather than be cut
  // down.
  EXPECT_FALSE(Read(j, "big", small));
  std::uint32_t u = 0;
  EXPECT_FALSE(Read(j, "i", u));
  std::string s;
  EXPECT_FALSE(Read(j, "i", s));
  ASSERT_TRUE(Read(j, "s", s));
  EXPECT_EQ(s, "x");
  bool b = false;
  ASSERT_TRUE(Read(j, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(Parse("{").has_value());
}

}  // namespace
}  // namespace zelk::wirejson
