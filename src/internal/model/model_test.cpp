/*
 * Checks the envelopes, the watched filter, the request decoder and the task listing against exact
 * values. Envelopes and task records are compared as printed text, so key order and explicit nulls
 * are part of what is checked. Requests go from parsed JSON through DecodeItemListReq, and the
 * tests then look either at the decoded fields or just at whether the input was accepted. Each
 * test builds its own input, so they can run in any order.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::model {
namespace {

TEST(ResultTest, EnvelopeBytes) {
  EXPECT_EQ(Result{}.ToJson().dump(), R"({"msg":"","code":0,"data":null})");
  EXPECT_EQ(Success().ToJson().dump(), R"({"msg":"","code":0,"data":null})");
  EXPECT_EQ(NewZelkError(-6, "Not Found").ToJson().dump(), R"({"msg":"Not Found","code":-6,"data":null})");
  Json data;
  // "z" is added before "a" on purpose: a document that sorted its keys would print them the other
  // way round.
  data["z"] = 1;
  data["a"] = "x";
  EXPECT_EQ(Success(data).ToJson().dump(), R"({"msg":"","code":0,"data":{"z":1,"a":"x"}})");
}

TEST(TagReqTest, GetWatched) {
  // Values beyond 8 bits wrap: 128 becomes -128 and -129 becomes 127. 255 and the largest 64-bit
  // number both end in a byte of all ones and so give -1, while 256 and the smallest 64-bit number
  // end in a zero byte and give 0.
  const std::pair<const char*, int> cases[] = {
      {"", -1},
      {"x", -1},
      {"1", 1},
      {"0", 0},
      {"-1", -1},
      {"300", 44},
      {"+1", 1},
      {"+-1", -1},
      {"-+1", -1},
      {"1 ", -1},
      {" 1", -1},
      {"1.0", -1},
      {"127", 127},
      {"128", -128},
      {"255", -1},
      {"256", 0},
      {"-129", 127},
      {"9223372036854775807", -1},
      {"-9223372036854775808", 0},
      {"99999999999999999999", -1},  // outside 64 bits: not a number
      {"+", -1},
      {"-", -1},
  };
  for (const auto& [text, value] : cases) {
    TagReq t;
    t.Watched = text;
    // std::int8_t is a character type; as an int, a failing value is reported as a plain number.
    EXPECT_EQ(static_cast<int>(t.GetWatched()), value) << '"' << text << '"';
  }
}

TEST(DecodeTest, ItemListReqFields) {
  // Neighbouring fields get different values, so a key wired to the wrong field shows up. The
  // limit is the largest 16-bit value, and the "unknown" member must be ignored.
  auto j = nlohmann::json::parse(R"({
    "user_guid": "u", "ancestor_guid": "a", "item_guid": "i", "person_guid": "p", "parent_guid": "pg",
    "exclude_grouped_video": 1, "job": "Director", "sort_column": "create_time", "sort_type": "DESC",
    "tags": {"type": ["Movie", "TV"], "genres": 12, "resolution": "4k", "color_range": "HDR10",
             "audio_type": "DTS", "locate": "CN", "decade": "1990s", "watched": "1",
             "recognition_status": "2", "WatchedValue": -3},
    "limit": 32767, "page_size": 50, "page": 2, "exclude_folder": 1, "unknown": [1, 2]
  })");
  auto r = DecodeItemListReq(j);
  // ASSERT ends the test here on failure, because the lines below read through r.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->UserGuid, "u");
  EXPECT_EQ(r->AncestorGuid, "a");
  EXPECT_EQ(r->ItemGuid, "i");
  EXPECT_EQ(r->PersonGuid, "p");
  EXPECT_EQ(r->ParentGuid, "pg");
  EXPECT_EQ(r->ExcludeGroupedVideo, 1);
  EXPECT_EQ(r->Job, jobtype::Director);
  EXPECT_EQ(r->SortColum.Name(), "create_time");
  EXPECT_EQ(r->SortType.Name(), "DESC");
  ASSERT_EQ(r->Tags.Type.size(), 2u);
  EXPECT_EQ(r->Tags.Type[1], itemtype::TV);
  EXPECT_EQ(r->Tags.Genres, 12);
  EXPECT_EQ(r->Tags.Resolution, "4k");
  EXPECT_EQ(r->Tags.ColorRange, "HDR10");
  EXPECT_EQ(r->Tags.AudioType, "DTS");
  EXPECT_EQ(r->Tags.Locate, "CN");
  EXPECT_EQ(r->Tags.Decade, "1990s");
  EXPECT_EQ(r->Tags.Watched, "1");
  EXPECT_EQ(r->Tags.RecognitionStatus, "2");
  EXPECT_EQ(r->Tags.WatchedValue, -3);
  EXPECT_EQ(r->Limit, 32767);
  EXPECT_EQ(r->PageSize, 50);
  EXPECT_EQ(r->Page, 2);
  EXPECT_EQ(r->ExcludeFolder, 1);
  EXPECT_EQ(r->StartDir, "");

  auto empty = DecodeItemListReq(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Limit, 0);
  EXPECT_TRUE(empty->Tags.Type.empty());
}

TEST(DecodeTest, NarrowNumbersAreRefusedNotWrapped) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The rows sit on both sides of each field's range: -128 to 127 for 8 bits, -32768 to 32767 for
  // 16 bits. Wrapping would turn 257 into 1, 65536 into 0 and 18446744073709551615 into -1, all of
  // which look plausible. The later rows cover wrong JSON types, and null, which is accepted.
  const Case cases[] = {
      {R"({"exclude_grouped_video": 127})", true},
      {R"({"exclude_grouped_video": -128})", true},
      {R"({"exclude_grouped_video": 128})", false},
      {R"({"exclude_grouped_video": -129})", false},
      {R"({"exclude_grouped_video": 257})", false},
      {R"({"limit": 32767})", true},
      {R"({"limit": -32768})", true},
      {R"({"limit": 32768})", false},
      {R"({"limit": 65536})", false},
      {R"({"limit": -32769})", false},
      {R"({"limit": 18446744073709551615})", false},
      {R"({"page": 9223372036854775807})", true},
      {R"({"page": 9223372036854775808})", false},
      {R"({"tags": {"WatchedValue": 128}})", false},
      {R"({"limit": 1.5})", false},
      {R"({"limit": "10"})", false},
      {R"({"user_guid": 5})", false},
      {R"({"tags": {"type": "Movie"}})", false},
      {R"({"tags": {"type": [1]}})", false},
      {R"({"tags": 3})", false},
      {R"({"limit": null, "tags": null, "user_guid": null})", true},
      {R"([1, 2])", false},
  };
  for (const auto& c : cases) {
    // Every row is well-formed JSON, so a refusal comes from the decoder and not from the parser.
    auto r = DecodeItemListReq(nlohmann::json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
  }
}

TEST(TaskInfoTest, KeysInOrder) {
  TaskInfo t;
  t.Guid = "lib1";
  t.Type = tasktype::TaskItemScrap;
  t.Ancestor = "lib1";
  t.StartTime = 1700000000000;
  t.TotalCount = 3;
  // The inner pair starts with a string, so nlohmann's list rule makes this an object and not an
  // array.
  t.Description = Json{{"scan_type", 1}};
  EXPECT_EQ(t.ToJson().dump(),
            R"({"guid":"lib1","type":"TaskItemScrap","ancestor":"lib1","ancestor_name":"","ancestor_category":"",)"
            R"("start_time":1700000000000,"end_time":0,"status":2,"waiting_async":false,"total_count":3,)"
            R"("success_count":0,"failed_count":0,"finished_count":0,"need_user_check":false,"cancellable":true,)"
            R"("description":{"scan_type":1}})");
  TaskInfo fresh;
  EXPECT_EQ(fresh.ToJson()["description"], nullptr);
}

}  // namespace
}  // namespace zelk::model
