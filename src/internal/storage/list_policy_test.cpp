#include "internal/storage/list_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/storage/list_orders.h"

namespace zelk::storage {
namespace {

// An order is read whole only for a list asked again among the last lists
// asked (or one whose order is kept and stale); a list asked once among many
// is not.
TEST(ListPolicyTest, AnOrderIsReadWholeWhenItsListIsAskedAgain) {
  ListOrders orders;
  ListPolicy policy;
  auto askedAgain = [&](const std::string& key) { return policy.AskedAgain(key, orders.Keeps(key)); };
  EXPECT_FALSE(askedAgain("list"));
  EXPECT_TRUE(askedAgain("list"));
  EXPECT_TRUE(askedAgain("list"));
  for (std::size_t i = 0; i < ListPolicy::kAsked; ++i) EXPECT_FALSE(askedAgain("other " + std::to_string(i)));
  EXPECT_FALSE(askedAgain("list")) << "asked too long ago";
  orders.ReadLater(
      "kept", [] { return std::optional(ListOrders::Read{.changes = 1, .mark = 0, .countKey = "c", .guids = {}}); });
  orders.WaitIdle();
  EXPECT_TRUE(askedAgain("kept")) << "a kept order, stale, is read again at once";
  EXPECT_EQ(policy.NotAdmitted(), ListPolicy::kAsked + 2);
}

// Placing items into an order is dearer than reading a page afresh when the
// last placing's time an item, times the items, exceeds the last fresh
// page's time a row, times the page's rows (its offset and size): a page
// measured at one depth serves every depth. Nothing is dearer before both
// were measured.
TEST(ListPolicyTest, PlacingIsDearerThanAPageAsLastMeasured) {
  using namespace std::chrono_literals;
  ListPolicy policy;
  EXPECT_FALSE(policy.PlacingDearerThanPage("list", 100, 200)) << "nothing measured";
  policy.NotePlacing("list", 10ms, 100);  // 0.1 ms an item
  EXPECT_FALSE(policy.PlacingDearerThanPage("list", 100, 200)) << "no page measured";
  policy.NotePageRead("list", {.took = 2ms, .deep = false, .rows = 200});  // 10 us a row
  policy.NotePageRead("list", {.took = 1s, .deep = true, .rows = 0});  // a deep page's, rows not given: not by the row
  struct Case {
    std::size_t placing, rows;
    bool dearer;
  } cases[] = {{10, 200, false},   {20, 200, false},   {21, 200, true},  {100, 200, true},
               {100, 5000, false}, {500, 5000, false}, {501, 5000, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(policy.PlacingDearerThanPage("list", c.placing, c.rows), c.dearer) << c.placing << " in " << c.rows;
  }
  EXPECT_FALSE(policy.PlacingDearerThanPage("other list", 501, 200)) << "measured for its own list";
  policy.NotePlacing("list", 1ms, 0);
  EXPECT_TRUE(policy.PlacingDearerThanPage("list", 21, 200)) << "a placing of nothing measures nothing";
  policy.NotePageRead("list", {.took = 50ms, .deep = true, .rows = 10000});  // 5 us a row
  EXPECT_TRUE(policy.PlacingDearerThanPage("list", 11, 200)) << "the last page measured";
}

}  // namespace
}  // namespace zelk::storage
