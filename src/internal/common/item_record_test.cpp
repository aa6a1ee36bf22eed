/*
 * Checks the tag builders, the default media records and the item locks. The tag and path tests
 * are mostly tables of inputs and expected results and need no database. The record tests work on
 * real files in a temporary folder, because the media type and the birth time depend on what is on
 * disk. The lock tests use the catalogue fixture and probe the lock by its key, apart from the
 * object that holds it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "infra/keylock/keylock.h"
#include "internal/common/item_lock.h"
#include "internal/common/item_record.h"
#include "internal/common/item_tag.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/tag.h"
#include "support/tempdir.h"

namespace zelk::common {
namespace {

namespace fs = std::filesystem;
using storage::ItemTag;

// Collects only the texts, without order or repeats; a test that cares about repeats must check
// the size of the list as well.
std::set<std::string> Texts(const std::vector<ItemTag>& tags) {
  std::set<std::string> out;
  for (const ItemTag& t : tags) out.insert(t.Tag);
  return out;
}

// The current year is passed in, so the results do not change with the clock. The same date
// "2020-05-01" is "Recent" in 2020 but "2020s" in 2023. A valid but old date such as 1965 gives
// "Others", and so do a bare year, 29 February of a year that is not a leap year, and an empty
// text.
TEST(ItemTagTest, DecadeOfReleaseDate) {
  struct Case {
    std::string date;
    int currentYear;
    std::string want;
  } cases[] = {
      {"1999-12-31", 2026, "1990s"}, {"2026-03-01", 2026, "Recent"}, {"2020-05-01", 2020, "Recent"},
      {"2020-05-01", 2023, "2020s"}, {"2015-01-01", 2015, "2010s"},  {"1965-01-01", 2026, "Others"},
      {"2001", 2026, "Others"},      {"2001-02-29", 2026, "Others"}, {"", 2026, "Others"},
  };
  for (const Case& c : cases) {
    std::vector<ItemTag> tags = GetDecadeTag("g", c.date, c.currentYear);
    // Even an unusable date yields one tag, not an empty list.
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].Tag, c.want) << c.date << " in " << c.currentYear;
    EXPECT_EQ(tags[0].ItemGuid, "g");
    EXPECT_EQ(tags[0].Type, tagtype::Decade);
  }
}

TEST(ItemTagTest, LocateByRegion) {
  // The entry with an empty code must leave no tag in either region, although it has a name.
  const std::vector<clouditem::ProductionCountry> countries = {
      {"US", "United States"}, {"CN", "China"}, {"", "Nowhere"}, {"CA", "Canada"}};
  // In region CN each country adds its group word, and a group shared by two
  // countries is written once.
  EXPECT_EQ(Texts(GetLocateTag("g", countries, "CN")), (std::set<std::string>{"US", "EA", "CN", "MD", "CA"}));
  std::vector<ItemTag> elsewhere = GetLocateTag("g", countries, "US");
  // Checked on the list itself, since the set built by Texts would hide a repeated tag. Four
  // countries less the one without a code make three.
  EXPECT_EQ(elsewhere.size(), 3u);
  EXPECT_EQ(Texts(elsewhere), (std::set<std::string>{"US", "CN", "CA"}));
  for (const ItemTag& t : elsewhere) EXPECT_EQ(t.Type, tagtype::Locate);
}

// The tag is the genre's id as text, not its name. With 28 given before 12, any sorting would be
// noticed.
TEST(ItemTagTest, GenresKeepTheirOrder) {
  std::vector<ItemTag> tags = GetItemTagFromGenres("g", {{28, "Action"}, {12, "Adventure"}});
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].Tag, "28");
  EXPECT_EQ(tags[1].Tag, "12");
  EXPECT_EQ(tags[1].Type, tagtype::Genre);
}

TEST(ItemRecordTest, BlurayParentDir) {
  // The cases include a path that ends in a slash, which matches only after one step up, and a
  // relative path that begins with "BDMV", which has no slash before the name and so finds
  // nothing. "/BDMV/1.m2ts" gives the root itself, unlike the input "/", which gives an empty
  // text.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/m/Film/BDMV/STREAM/00001.m2ts", "/m/Film"},
      {"/m/Film/BDMV", "/m/Film"},
      {"/m/Film/BDMV/", "/m/Film"},
      {"/m/Film/a.mkv", ""},
      {"/m/Film/bdmv/STREAM/1.m2ts", ""},  // the folder name is exact
      {"/m/MyBDMV/1.m2ts", ""},
      {"Film/BDMV/STREAM/1.m2ts", "Film"},
      {"Film/STREAM/1.m2ts", ""},
      {"BDMV/STREAM/1.m2ts", ""},
      {"/BDMV/1.m2ts", "/"},
      {"", ""},
      {"/", ""},
      {".", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetBDMVParentDir(c.path), c.want) << c.path;
}

TEST(ItemRecordTest, JsonTextsRoundTripAndAbsentGivesEmpty) {
  EXPECT_EQ(GetPinYinString(std::nullopt), "");
  EXPECT_EQ(GetAlternativeTitlesString(std::nullopt), "");

  // The byte 0xFF cannot occur in UTF-8, so the "bad" entry makes the encoder replace it while
  // "title" must come through unchanged.
  std::map<std::string, std::vector<std::string>> pinyin{{"title", {"zhong guo", "zg"}}, {"bad", {"\xff"}}};
  auto decoded = nlohmann::json::parse(GetPinYinString(pinyin));
  EXPECT_EQ(decoded["title"], nlohmann::json({"zhong guo", "zg"}));
  EXPECT_EQ(decoded["bad"][0], "\xEF\xBF\xBD");  // invalid bytes do not lose the whole text

  clouditem::AlternativeTitles titles{{{"CN", "Title", "working"}}};
  auto alt = nlohmann::json::parse(GetAlternativeTitlesString(titles));
  EXPECT_EQ(alt["titles"][0]["title"], "Title");
  EXPECT_EQ(alt["titles"][0]["iso_3166_1"], "CN");
}

class DefaultRecordTest : public ::testing::Test {
 protected:
  MediaFileMessage File(const std::string& name) {
    const fs::path path = dir_ / name;
    // Creates the file only when nothing has that name, so a folder made by the test beforehand
    // stays a folder.
    if (!fs::exists(path)) testsupport::WriteFile(path, "x");
    MediaFileMessage msg;
    msg.Path = path.string();
    msg.Size = 1234;
    msg.FileHash = "hash";
    msg.RecognitionStatus = 2;
    // Noon UTC: the same calendar day in every time zone within 11 hours.
    msg.FileInfo.modTime = std::chrono::sys_days{std::chrono::year{2021} / 6 / 15} + std::chrono::hours(12);
    return msg;
  }

  // Must be declared before dir_, which is initialised from it; members are initialised in order
  // of declaration.
  testsupport::TempDir tmp_;
  const fs::path dir_ = tmp_.Path();
};

// "Film.Folder" is type 2 because it is a folder on disk, whatever its name looks like. "a.ISO" is
// an ordinary file here, since the ending is compared with exact case.
TEST_F(DefaultRecordTest, MediaTypeByNameAndFolder) {
  fs::create_directories(dir_ / "Film.Folder");
  struct Case {
    std::string name;
    std::int64_t want;
  } cases[] = {{"Disc.iso", 2}, {"Film.Folder", 2}, {"a.ISO", 1}, {"a.mkv", 1}};
  for (const Case& c : cases) EXPECT_EQ(GetDefaultItemMedia(File(c.name)).Type, c.want) << c.name;
}

TEST_F(DefaultRecordTest, MediaRecordFromTheMessage) {
  MediaFileMessage msg = File("a.mkv");
  msg.CloudStorage = cloudstorage::CloudStorageMeta{.MountPath = "/vol02/d",
                                                    .Fid = "f1",
                                                    .PickCode = "p1",
                                                    .CloudStorageType = 3,
                                                    .ContentHash = "c1",
                                                    .PathInDav = ""};
  storage::ItemMedia media = GetDefaultItemMedia(msg);
  EXPECT_EQ(media.Guid.size(), 32u);
  // The builder does not know the item, so the caller has to set this guid before the record is
  // stored.
  EXPECT_TRUE(media.ItemGuid.empty());
  EXPECT_EQ(media.Path, msg.Path);
  EXPECT_EQ(media.Size, 1234);
  EXPECT_EQ(media.FileHash, "hash");
  EXPECT_EQ(media.RecognitionStatus, 2);
  // Noon UTC on 15 June 2021 in Unix milliseconds, independent of the local time zone.
  EXPECT_EQ(media.ModTime, 1623758400000);
  EXPECT_NE(media.FileBirthTime, 0);  // a real time, or the no-birth-time mark
  EXPECT_EQ(media.CloudStorageType, 3);
  EXPECT_EQ(media.MountPath, "/vol02/d");
  EXPECT_EQ(media.Fid, "f1");
  EXPECT_EQ(media.PickCode, "p1");
  EXPECT_EQ(media.ContentHash, "c1");

  MediaFileMessage gone = File("b.mkv");
  // The file vanishes after the message was made, so its birth time cannot be read; the record is
  // still built, with 0 in that field.
  fs::remove(gone.Path);
  EXPECT_EQ(GetDefaultItemMedia(gone).FileBirthTime, 0);

  storage::MediaStream stream = GetDefaultMediaStream(media);
  EXPECT_EQ(stream.MediaGuid, media.Guid);
  EXPECT_EQ(stream.CodecType, "video");
  EXPECT_EQ(stream.Ext1, -1);
  EXPECT_NE(stream.Guid, media.Guid);
}

// The release date comes from the modification time in local time, which is why File uses noon.
// The message carries recognition status 2, yet the media record must show 0.
TEST_F(DefaultRecordTest, LooseVideoItemAndMedia) {
  auto [item, media] = GetDefaultItemAndItemMedia(File("clip.mp4"));
  EXPECT_EQ(item.Path, (dir_ / "clip.mp4").string());
  EXPECT_EQ(item.Dir, dir_.string());
  EXPECT_EQ(item.ReleaseDate, "2021-06-15");
  EXPECT_EQ(item.FetchStatus, 3);
  EXPECT_GT(item.CreateTime, 0);
  EXPECT_EQ(media.ItemGuid, item.Guid);
  EXPECT_EQ(media.RecognitionStatus, 0);  // the stored default applies
}

class ItemLockTest : public storage::testing::CatalogueTest {};

TEST_F(ItemLockTest, MissingItemLeavesTheLockFree) {
  EXPECT_FALSE(GetItemAndLockByGuid("missing"));
  // A lookup that finds nothing must not leave a holder behind, or later work on that guid would
  // wait on it.
  EXPECT_EQ(keylock::Default().HolderCount("missing"), 0);
  EXPECT_TRUE(keylock::New("missing").TryLock());
}

TEST_F(ItemLockTest, FoundItemIsHeldUntilReleased) {
  AddItem({.Guid = "ep", .ZelkId = "z1", .Type = itemtype::Episode, .Lan = "en", .SeasonNumber = 1, .EpisodeNumber = 2},
          "lib");
  // The episode lookup ignores the type it is given.
  std::optional<LockedItem> locked = GetLockItemByZelkIdAndEpisodeNum("z1", 1, 2, itemtype::Movie, "en", "lib");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->Item.Guid, "ep");
  EXPECT_EQ(locked->Item.EpisodeNumber, 2);  // the full row, read under the lock
  // The lock goes by the key, so a second lock object for "ep" is refused while the first is held.
  EXPECT_FALSE(keylock::New("ep").TryLock());
  // The caller releases the lock; after that the same key can be taken again.
  locked->Lock.UnLock();
  EXPECT_TRUE(keylock::New("ep").TryLock());

  // The episode number and the library are both part of the match: changing either one finds
  // nothing.
  EXPECT_FALSE(GetLockItemByZelkIdAndEpisodeNum("z1", 1, 3, itemtype::Episode, "en", "lib"));
  EXPECT_FALSE(GetLockItemByZelkId("z1", itemtype::Episode, "en", "other-library"));
}

}  // namespace
}  // namespace zelk::common
