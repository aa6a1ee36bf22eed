/*
 * Pins the fixed texts, codes and rankings of the model's small value types, mostly as tables of
 * input and expected answer. Each loop prints the failing input, or compares row by row, so that
 * one wrong entry does not hide the rest. The tables hold near misses beside the valid names, such
 * as another letter case or a trailing space, because most of these types compare the exact text.
 * Only the decade test that reads the current year needs a clock, and it binds a fake one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/model/audiotype/audiotype.h"
#include "internal/model/colorrange/colorrange.h"
#include "internal/model/decade/decade.h"
#include "internal/model/itemcol/itemcol.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/resolutiontype/resolutiontype.h"
#include "internal/model/tasktype/tasktype.h"
#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::model {
namespace {

TEST(ZelkErrorTest, EveryRowHasItsCodeAndText) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {-1, "Invalid Params"},
      {-2, "Auth Failed"},
      {-4, "Internal Error"},
      {-5, "Permission Error"},
      {-6, "Not Found"},
      {-7, "Timeout"},
      {-8, "Too many request"},
      {-9, "Duplicate record"},
      {-10, "Uninitialized"},
      {-11, "File Not exist"},
      {-14, "Task duplicate"},
      {-15, "Password Incorrect"},
      {-16, "Auth Permission Error"},
      {-19, "Server MetaDir Missing, must be full path"},
      {-20, "File too large"},
      {-60, "Not Supported"},
      {-70, "Query stream timeout"},
      {-2000, "Zelk RPC Error"},
      {-3250, "User exist"},
      {-3400, "Can't delete mdb path"},
      {-3590, "Server Initiating"},
      {-3600, "Broken File"},
      {-5000, "Server MediasrvCacheDir error"},
      {-5003, "Mediasrv Gpu Error"},
      {-5004, "Mediasrv CPU Error"},
      {-5005, "Dont support .iso from cloud storage"},
  };
  // The order counts as well as the content, since row i of the table is compared with row i
  // above.
  const auto& table = zelkerror::Table();
  // An ASSERT, because the loop indexes `rows` by the table's size and a longer table would read
  // past its end.
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i]->Code, rows[i].first);
    EXPECT_EQ(table[i]->Msg, rows[i].second);
    EXPECT_EQ(table[i]->Error(), rows[i].second);
    // The conversion to the general error type has to keep both the code and the text, and mark
    // the error as one of zelk's own.
    zelk::Error asError = *table[i];
    EXPECT_TRUE(asError.IsZelk());
    EXPECT_EQ(asError.Code(), rows[i].first);
    EXPECT_EQ(asError.Text(), rows[i].second);
  }
  // Ties two named constants to their rows; the loop above only sees positions.
  EXPECT_EQ(zelkerror::NotFound.Code, -6);
  EXPECT_EQ(zelkerror::IsoFromCloudStorage.Msg, "Dont support .iso from cloud storage");
}

TEST(ItemTypeTest, LayersCompareTheExactText) {
  struct Case {
    const char* name;
    bool single, oneLayer, twoLayer;
  };
  // Each name falls in one layer at most. "MediaDB" and "Person" are in none, and neither are
  // "movie" or "Movie " with its trailing space.
  const Case cases[] = {
      {"Episode", true, false, false},   {"Movie", true, false, false},   {"Video", true, false, false},
      {"Directory", false, true, false}, {"Season", false, true, false},  {"TV", false, false, true},
      {"MediaDB", false, false, false},  {"Person", false, false, false}, {"movie", false, false, false},
      {"MOVIE", false, false, false},    {"tv", false, false, false},     {"Movie ", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    // The type can be built from any text, so an unknown name is a value that answers false to all
    // three questions.
    itemtype::ItemType t(c.name);
    EXPECT_EQ(t.IsSingle(), c.single) << c.name;
    EXPECT_EQ(t.IsOneLayer(), c.oneLayer) << c.name;
    EXPECT_EQ(t.IsTwoLayer(), c.twoLayer) << c.name;
  }
  EXPECT_EQ(itemtype::Movie.Name(), "Movie");
  EXPECT_TRUE(itemtype::Episode.IsSingle());
}

TEST(TaskTypeTest, PriorityTable) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"TaskItemScrap", 1},     {"TaskFileExistCheck", 2},
      {"TaskRemoveUseless", 3}, {"TaskProgressThumb", 4},
      {"TaskSubtitleExtra", 5}, {"TaskGlobalScan", 99},
      {"TaskRescrap", 99},      {"TaskThumb", 99},
      {"taskitemscrap", 99},    {"", 99},
      {"Unknown", 99},
  };
  // 99 is the answer for a name without a rank of its own, be it "TaskThumb", an unknown name, the
  // empty one or "taskitemscrap" in the wrong case.
  for (const auto& [name, priority] : cases) EXPECT_EQ(tasktype::TaskType(name).Priority(), priority) << name;
}

TEST(ResolutionTest, FromWidthBoundariesAndSuffixes) {
  struct Case {
    std::int64_t width;
    bool progressive;
    const char* expect;
  };
  // Each limit belongs to the lower class: 4096 is still "4k" and 4097 is "8k". The scan type only
  // changes the suffix of 1080, 720 and 480; "8k" and "4k" carry none. From 640 down, zero and
  // negative widths included, the answer is "Others".
  const Case cases[] = {
      {7680, true, "8k"},    {4097, true, "8k"},     {4097, false, "8k"},   {4096, true, "4k"},
      {2049, false, "4k"},   {2048, true, "1080p"},  {1281, true, "1080p"}, {1920, false, "1080i"},
      {1280, true, "720p"},  {855, false, "720i"},   {854, true, "480p"},   {641, false, "480i"},
      {640, true, "Others"}, {640, false, "Others"}, {0, true, "Others"},   {-5, true, "Others"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolutiontype::FromWidth(c.width, c.progressive).Name(), c.expect)
        << c.width << (c.progressive ? "p" : "i");
  }
}

TEST(ResolutionTest, RankTable) {
  // Only the progressive names have a rank. "1080i" gets 0 like "Others" and junk, although
  // FromWidth can produce it, and "8K" misses because of its case.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"8k", 10}, {"4k", 9},    {"1080p", 8}, {"720p", 7}, {"480p", 6}, {"Others", 0}, {"360p", 0},
      {"", 0},    {"1080i", 0}, {"720i", 0},  {"480i", 0}, {"8K", 0},   {"junk", 0},
  };
  for (const auto& [name, rank] : cases) EXPECT_EQ(resolutiontype::Rank(name), rank) << name;
}

TEST(AudioAndColorTest, Classes) {
  // Letter case is ignored but nothing else is: "dtshd" is known, while "dts-hd" with its hyphen
  // and "aac " with its space are "Others".
  const std::pair<const char*, const char*> audio[] = {
      {"aac", "Stereo"},   {"AAC", "Stereo"},      {"ac3", "DolbySurround"}, {"Ac3", "DolbySurround"},
      {"dts", "DTS"},      {"eac3", "DolbyAtmos"}, {"EAC3", "DolbyAtmos"},   {"dtshd", "DTS-HD"},
      {"DTSHD", "DTS-HD"}, {"dts-hd", "Others"},   {"truehd", "Others"},     {"", "Others"},
      {"aac ", "Others"},
  };
  for (const auto& [codec, cls] : audio) EXPECT_EQ(audiotype::FromCodec(codec).Name(), cls) << codec;

  // Unlike codec names, these are compared with their case, so "hdr10" is "Others".
  const std::pair<const char*, const char*> color[] = {
      {"HDR10", "HDR10"},  {"HLG", "HLG"},       {"SDR", "SDR"}, {"DolbyVision", "DolbyVision"},
      {"hdr10", "Others"}, {"HDR10+", "Others"}, {"", "Others"},
  };
  for (const auto& [report, cls] : color) EXPECT_EQ(colorrange::FromReport(report).Name(), cls) << report;
}

TEST(DecadeTest, FromReleaseDate) {
  struct Case {
    const char* date;
    int currentYear;
    const char* expect;
  };
  // Covers the edges of the decades, then the current year, then malformed text. 2020-03-01 is
  // "Recent" in 2020 and "2020s" in 2021, while 2019 stays "2010s" even in 2019. 2021-02-30 has
  // the right form but is no real day; 0001-01-01 is a valid date and ends in "Others" only
  // because it lies before 1970.
  const Case cases[] = {
      {"1969-12-31", 2026, "Others"}, {"1970-01-01", 2026, "1970s"},           {"1979-12-31", 2026, "1970s"},
      {"1985-06-15", 2026, "1980s"},  {"1999-12-31", 2026, "1990s"},           {"2000-01-01", 2026, "2000s"},
      {"2009-12-31", 2026, "2000s"},  {"2019-05-01", 2026, "2010s"},           {"2020-01-01", 2026, "2020s"},
      {"2025-12-31", 2026, "2020s"},  {"2026-01-01", 2026, "Recent"},          {"2031-01-01", 2026, "Recent"},
      {"2020-03-01", 2020, "Recent"}, {"2020-03-01", 2021, "2020s"},           {"2019-05-01", 2019, "2010s"},
      {"2020-1-5", 2026, "Others"},   {"2020-01-05T00:00:00", 2026, "Others"}, {"", 2026, "Others"},
      {"abcd-ef-gh", 2026, "Others"}, {"2021-02-30", 2026, "Others"},          {"2024-02-29", 2026, "2020s"},
      {"2023-02-29", 2026, "Others"}, {"2021-13-01", 2026, "Others"},          {"2021-00-10", 2026, "Others"},
      {"+202-01-01", 2026, "Others"}, {"0001-01-01", 2026, "Others"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decade::FromReleaseDate(c.date, c.currentYear).Name(), c.expect) << c.date << " in " << c.currentYear;
  }
}

TEST(DecadeTest, CurrentYearComesFromTheProcessClock) {
  // A day in mid-June is far from the turn of the year, so no time zone could shift the year.
  clock::FakeClock fake(std::chrono::sys_days(std::chrono::year(2031) / 6 / 15));
  // Declared after the clock it refers to, so the binding ends first.
  const clock::ClockBinding bound = clock::BindClock(fake);
  EXPECT_EQ(decade::FromReleaseDate("2031-01-01").Name(), "Recent");
  // One year before the current one is no longer "Recent". The last tag has no upper limit of its
  // own, so 2030 also counts as "2020s".
  EXPECT_EQ(decade::FromReleaseDate("2030-12-31").Name(), "2020s");
  // The binding stays as it is; the new year is seen because each call reads the clock again.
  fake.Set(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1));
  EXPECT_EQ(decade::FromReleaseDate("2024-01-01").Name(), "Recent");
  EXPECT_EQ(decade::FromReleaseDate("2023-01-01").Name(), "2020s");
}

TEST(ItemColTest, IdColumns) {
  // The whole text is compared, so the column order and the commas without spaces are fixed too.
  EXPECT_EQ(itemcol::ItemIdCols(), "guid,imdb_id,zelk_id,tmdb_id,parent_guid");
}

}  // namespace
}  // namespace zelk::model
