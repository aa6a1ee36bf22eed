// Test fixture of this package: the title builders' fixture (metadata
// stand-in, library database, search index fed from the process's queues,
// recording poster-frame and subtitle services) with the records the episode
// builder takes for the stand-in catalogue's show "Harbour Lights" (zelk id
// "t-100", season 1 with one person). Tests only.
//
// The test program registers the index runner once (tv_test.cpp does).
#pragma once

#include <string>

#include "internal/common/media_file_message.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/service/movie/builder_fixture.h"
#include "internal/storage/item_lookup.h"

namespace zelk::episode::testing {

inline constexpr const char* kShow = "t-100";
inline constexpr const char* kLan = "en-US";

class EpisodeTest : public movie::testing::BuilderTest {
 protected:
  static clouditem::CleanData Id() {
    clouditem::CleanData id;
    id.zelkId = kShow;
    id.tmdbId = 1399;
    id.imdbId = "tt0944947";
    return id;
  }
  static clouditem::TvEpisode Episode(std::int64_t number, std::int64_t season = 1) {
    clouditem::TvEpisode e;
    e.episode_number = number;
    e.name = "Episode " + std::to_string(number);
    e.season_number = season;
    e.still_path = "/s1e" + std::to_string(number) + ".jpg";
    e.episode_imdb_id = "tt-e" + std::to_string(number);
    return e;
  }
  static common::MediaFileMessage Msg(const std::string& path, const std::string& library = "lib") {
    return common::MediaFileMessage{
        .Path = path, .Size = 1000, .MdbGuid = library, .Lan = kLan, .MediaDB = {.Guid = library, .Lan = kLan}};
  }
  std::int64_t CountType(const char* type, const std::string& library = "lib") {
    return Scalar(
        "SELECT count(*) FROM item JOIN item_ancestor a ON a.item_guid = item.guid WHERE item.type = ? AND "
        "a.ancestor_guid = ?",
        {db::Value(type), db::Value(library)});
  }
  std::int64_t Count(db::Sql sql, const std::string& arg) { return Scalar(sql, {db::Value(arg)}); }
};

}  // namespace zelk::episode::testing
