#include "internal/pkg/zelklan/zelklan.h"

#include <gtest/gtest.h>

#include "internal/pkg/clouditem/standin_fixture.h"

namespace zelk::zelklan {
namespace {

TEST(ZelklanTest, TagsToCodes) {
  struct Case {
    const char* tag;
    const char* code;
  } cases[] = {{"EN-US", "eng"},     {"en", "eng"},     {"zh-TW", "chi"}, {"zho", "chi"}, {"zh-HK", "zh-HK"},
               {"N/A", "zz-unknow"}, {"", "zz-unknow"}, {"FR", "FR"},     {"n/a", "n/a"}};
  for (const auto& c : cases) EXPECT_EQ(RFC1766ToISO6392(c.tag), c.code) << c.tag;

  // Both sides become the unknown marker, so two unknown languages count as the same.
  EXPECT_TRUE(IsSameLan("", "N/A"));
  EXPECT_TRUE(IsSameLan("zh-TW", "zho"));
  EXPECT_TRUE(IsSameLan("en", "EN-us"));
  // Neither tag is in the table, so each keeps its own case and the texts differ.
  EXPECT_FALSE(IsSameLan("fr", "FR"));
}

using ZelklanServiceTest = clouditem::testing::MetadataServiceTest;

TEST_F(ZelklanServiceTest, CodesToTagsThroughTheServiceTable) {
  // While the service fails, the table stays empty and every call asks again.
  standin_->SetFaults({{"metadata:/lan/iso_rfc_map", {{"status", 503}, {"times", 2}}}});
  EXPECT_EQ(ISO6392ToRFC1766("chi"), "chi");
  EXPECT_EQ(ISO6392ToRFC1766("chi"), "chi");
  EXPECT_EQ(NewRequests().size(), 2u);

  // Both 503 answers are used up, so this call gets the real table.
  EXPECT_EQ(ISO6392ToRFC1766("chi"), "zh-CN");
  EXPECT_EQ(ISO6392ToRFC1766("eng"), "en-US");
  EXPECT_EQ(ISO6392ToRFC1766("ENG"), "ENG");  // exact match only
  EXPECT_EQ(ISO6392ToRFC1766("N/A"), "zz-unknow");
  EXPECT_EQ(NewRequests().size(), 3u);
  EXPECT_EQ(NewRequests().back()["target"], "/lan/iso_rfc_map?lan=en");
}

}  // namespace
}  // namespace zelk::zelklan
