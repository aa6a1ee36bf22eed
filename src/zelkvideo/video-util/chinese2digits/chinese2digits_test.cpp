#include "zelkvideo/video-util/chinese2digits/chinese2digits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::chinese2digits {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct TakeCase {
  std::string text;
  std::vector<std::string> want;
};

TEST(TakeChineseNumberFromStringTest, DefaultSwitches) {
  const TakeCase cases[] = {
      {"十", {"10"}},
      {"十二", {"12"}},
      {"二十", {"20"}},
      {"三十二", {"32"}},
      {"一百零五", {"105"}},
      {"一千零一", {"1001"}},
      {"二十五万", {"250000"}},
      // A trailing digit counts in the next smaller unit.
      {"一百二", {"120"}},
      {"四万三", {"43000"}},
      {"三亿五", {"350000000"}},
      // 两 beside a unit is a numeral, alone it is not.
      {"两万", {"20000"}},
      {"两个", {}},
      // Traditional digit, then the traditional unit beside a numeral.
      {"壹佰", {"100"}},
      {"负五", {"-5"}},
      {"三点五", {"3.5"}},
      {"三点五万", {"35000"}},
      {"三分之二", {"0.6666667"}},
      {"百分之五十", {"0.5"}},
      {"50%", {"0.5"}},
      // A leading 千, 万 or 百 followed by digits only is a fraction.
      {"万三", {"0.0003"}},
      {"千二", {"0.002"}},
      {"零五", {"05"}},
      // A unit alone holds no digit and is not taken as a number.
      {"百", {}},
      {"第三季第十二集", {"3", "12"}},
      {"共12集", {"12"}},
      {"", {}},
      {"没有数字", {}},
      // A zero denominator gives an infinite quotient, not a crash.
      {"零分之二", {"+Inf"}},
  };
  for (const auto& c : cases) {
    auto got = TakeChineseNumberFromString(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.text;
  }
}

TEST(TakeChineseNumberFromStringTest, Switches) {
  // Percent switch off: fractions stay fractions.
  EXPECT_THAT(*TakeChineseNumberFromString("三分之二", {false}), ElementsAreArray({"2/3"}));
  EXPECT_THAT(*TakeChineseNumberFromString("百分之五十", {false}), ElementsAreArray({"50%"}));
  EXPECT_THAT(*TakeChineseNumberFromString("千分之五", {false}), ElementsAreArray({"5‰"}));
  // Traditional switch off: 壹 is no numeral, and 佰 has no numeral beside it.
  EXPECT_THAT(*TakeChineseNumberFromString("壹佰", {true, false}), IsEmpty());
  // Three switches are all ignored.
  EXPECT_THAT(*TakeChineseNumberFromString("三分之二", {false, false, false}), ElementsAreArray({"0.6666667"}));
  auto four = TakeChineseNumberFromString("三", {true, true, true, true});
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().Text(), "too many arguments");
}

TEST(TakeChineseNumberFromStringTest, OverflowIsAFailure) {
  // 999 x 10^16 does not fit 64 bits; neither does a 20-digit run before a unit.
  EXPECT_FALSE(TakeChineseNumberFromString("九九九亿亿").has_value());
  EXPECT_FALSE(TakeChineseNumberFromString("九九九九九九九九九九九九九九九九九九九九亿").has_value());
  // Digits without a unit are only concatenated, so any length is fine.
  auto longRun = TakeChineseNumberFromString("12345678901234567890123");
  ASSERT_TRUE(longRun.has_value());
  EXPECT_THAT(*longRun, ElementsAreArray({"12345678901234567890123"}));
}

TEST(ChineseToDigitsTest, Table) {
  struct Case {
    std::string text;
    bool percent;
    std::string want;
  } cases[] = {
      {"三点五万", true, "35000"}, {"负五", true, "-5"},       {"正三", true, "+3"},
      {"点五", true, "0.5"},       {"百分之五", true, "0.05"}, {"千分之五", false, "5‰"},
      {"三分之二", false, "2/3"},  {"三点二五", true, "3.25"}, {"二十", true, "20"},
  };
  for (const auto& c : cases) {
    auto got = ChineseToDigits(c.text, c.percent);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CoreCHToDigitsTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"百", "100"},
      {"十三", "13"},
      {"二十五万", "250000"},
      {"零五", "05"},
      {"", "0"},
      {"零", "0"},
      {"一亿零一", "100000001"},
      // The first character keeps the pending zeros when the total stays 0.
      {"零零零十", "00"},
  };
  for (const auto& [text, want] : cases) {
    auto got = CoreCHToDigits(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_FALSE(CoreCHToDigits("九九九九九九九九九九九九九九九九九九九九十").has_value());
}

}  // namespace
}  // namespace zelk::chinese2digits
