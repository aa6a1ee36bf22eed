/*
 * Runs the builder on small files in a temporary folder and checks the stored rows, the index
 * messages and the image jobs. The fixture supplies a hasher that digests file content and sinks
 * that collect messages, so each case can count what was sent. Most cases write files, build them
 * by path and read the items back from storage, because building a later video can change the row
 * of an earlier one. The last two cover a commit that fails and builds that run in parallel.
 */
#include "internal/service/video/video.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/service/person/builder_fixture.h"
#include "internal/service/person/person.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/server_row.h"
#include "internal/util/file.h"
#include "internal/util/storepath.h"
#include "support/tempdir.h"

namespace zelk::video {
namespace {

namespace fs = std::filesystem;

// Members are declared in order of use: builder_ points to persons_ and files_, so both must be
// constructed before it and destroyed after it.
class VideoTest : public person::testing::BuilderTest {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    // The base set-up goes first, since root_ is used on the next lines.
    BuilderTest::SetUp();
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = root_->Path() / "meta"}));
    lib_ = root_->Path() / "lib";
  }

  // A video file with distinct content under the library folder.
  std::string Video(const std::string& rel) {
    const fs::path p = lib_ / rel;
    // The content repeats the relative path, so different paths get different hashes, and writing
    // the same path again leaves its hash unchanged.
    testsupport::WriteFile(p, "video " + rel);
    return p.string();
  }
  // The default category is simply one that is not "Others", which keeps folder grouping on.
  static common::MediaDBConfig Library(std::string guid, std::string category = "Movies") {
    return {.Guid = std::move(guid), .Lan = "en", .Category = std::move(category)};
  }
  std::optional<storage::ItemMedia> BuildPath(const std::string& path, const common::MediaDBConfig& lib) {
    // No former item is passed, so these builds skip the join and go through Build.
    return builder_.BuildByPath({}, lib, path);
  }
  storage::Item ItemOf(const std::optional<storage::ItemMedia>& media) {
    // EXPECT instead of ASSERT, because ASSERT returns without a value and so works only in void
    // functions. A missing row is reported and an empty item is returned, which lets the test go
    // on without dereferencing an empty optional.
    EXPECT_TRUE(media);
    auto item = storage::GetItem(media ? media->ItemGuid : "");
    EXPECT_TRUE(item);
    return item.value_or(storage::Item{});
  }
  std::int64_t Directories(const std::string& library = "") {
    if (library.empty()) return Scalar("SELECT count(*) FROM item WHERE type = 'Directory'");
    // The join counts only folder items that are linked to the library, so this also proves that
    // the ancestor link was stored.
    return Scalar(
        "SELECT count(*) FROM item JOIN item_ancestor ON item_guid = guid WHERE type = 'Directory' AND "
        "ancestor_guid = ?",
        {db::Value(library)});
  }
  std::vector<std::string> Tags(const std::string& item, const std::string& type) {
    std::vector<std::string> out;
    // Ordering by rowid gives the order of insertion, which lets a test check the order of the
    // tags and not only their values.
    for (const auto& row : Query("SELECT tag FROM item_tag WHERE item_guid = ? AND type = ? ORDER BY rowid",
                                 {db::Value(item), db::Value(type)})
                               .rows)
      out.push_back(db::AsText(row[0]));
    return out;
  }

  fs::path lib_;
  // std::ref is needed because std::function copies what it is given: without it the messages
  // would land in a copy and the fixture's own sink would stay empty.
  person::Builder persons_{{.sendIndex = std::ref(indexItems_)}};
  // Hashes of the test's tiny files: their content's digest.
  util::File files_{{.hash = [](const std::string& path) -> Expected<std::string> {
    return util::HashString(testsupport::ReadFile(path));
  }}};
  Builder builder_{{.persons = &persons_,
                    .files = &files_,
                    .sendIndexItem = std::ref(indexItems_),
                    .sendIndexGuid = std::ref(indexGuids_)}};
};

TEST_F(VideoTest, WithoutNfoTheFileAloneMakesTheRows) {
  const auto path = Video("clips/Holiday 2019.mkv");
  auto media = BuildPath(path, Library("lib-1"));
  auto item = ItemOf(media);

  EXPECT_EQ(item.Type, itemtype::Video);
  EXPECT_EQ(item.Title, "Holiday 2019.mkv");
  EXPECT_EQ(item.Lan, "en");
  EXPECT_EQ(item.Path, path);
  // No parent, as the folder has neither a Directory item nor a second video. The logic type stays
  // 0, since the library is not an "Others" one.
  EXPECT_EQ(item.ParentGuid, "");
  EXPECT_EQ(item.LogicType, 0);
  EXPECT_EQ(item.SortTitle, "Holiday 2019.mkv");
  EXPECT_NE(item.Pinyin.find("Holiday 2019.mkv"), std::string::npos);
  EXPECT_EQ(media->Path, path);
  EXPECT_FALSE(media->FileHash.empty());
  EXPECT_EQ(media->Size, static_cast<std::int64_t>(fs::file_size(path)));

  EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE item_guid = ?", {db::Value(item.Guid)}), 1);
  EXPECT_EQ(
      Scalar("SELECT ext1 FROM media_stream WHERE media_guid = ? AND codec_type = 'video'", {db::Value(media->Guid)}),
      -1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor WHERE item_guid = ? AND ancestor_guid = 'lib-1'",
                   {db::Value(item.Guid)}),
            1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_tag"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM person"), 0);

  auto sent = indexGuids_.Sent();
  // Exactly one message, carrying the guid of the stored item.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Guid, item.Guid);
  EXPECT_EQ(sent[0].Type, itemtype::Video);
  EXPECT_EQ(sent[0].Lan, "en");

  // The file was never written, so hashing fails and the builder answers none before it stores
  // anything.
  EXPECT_FALSE(BuildPath((lib_ / "clips/missing.mkv").string(), Library("lib-1")));  // cannot be hashed
}

TEST_F(VideoTest, PlainVideosOfAFolderAreGrouped) {
  const auto lib = Library("lib-1");
  // The first video finds no sibling and stays alone; the second finds it, and one folder item is
  // made for both; the third finds that item and joins it. The count of folder items therefore
  // runs 0, 1, 1.
  auto first = ItemOf(BuildPath(Video("home/Trip/a.mkv"), lib));
  EXPECT_EQ(first.ParentGuid, "");
  EXPECT_EQ(Directories(), 0);

  auto second = ItemOf(BuildPath(Video("home/Trip/b.mkv"), lib));
  ASSERT_EQ(Directories("lib-1"), 1);
  auto dir = storage::GetItem(second.ParentGuid);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Type, itemtype::Directory);
  EXPECT_EQ(dir->Title, "Trip");
  EXPECT_EQ(dir->OriginalTitle, "Trip");
  EXPECT_EQ(dir->Filename, "Trip");
  EXPECT_EQ(dir->Path, (lib_ / "home/Trip").string());
  EXPECT_EQ(dir->Lan, "en");
  EXPECT_EQ(dir->LogicType, 0);
  // Read again from storage, because `first` is a copy taken before the second video gave that row
  // its parent.
  EXPECT_EQ(storage::GetItem(first.Guid)->ParentGuid, dir->Guid);

  auto third = ItemOf(BuildPath(Video("home/Trip/c.mkv"), lib));
  EXPECT_EQ(third.ParentGuid, dir->Guid);
  EXPECT_EQ(Directories(), 1);

  // A video of another folder stays alone.
  EXPECT_EQ(ItemOf(BuildPath(Video("home/Other/d.mkv"), lib)).ParentGuid, "");

  auto folders = indexItems_.Sent();
  // One message for the folder item, although three videos joined it, and below four for the
  // videos a, b, c and d.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].Type, itemtype::Directory);
  ASSERT_TRUE(folders[0].Item);
  EXPECT_EQ(folders[0].Item->Guid, dir->Guid);
  EXPECT_EQ(indexGuids_.Sent().size(), 4u);
}

// If the look-ups ignored the library, the first video of lib-2 would find the folder item of
// lib-1 and the second library would get none of its own.
TEST_F(VideoTest, GroupingIsPerLibraryAndOffInOthersLibraries) {
  // One folder seen by two libraries: one Directory item each.
  for (const char* libGuid : {"lib-1", "lib-2"}) {
    ItemOf(BuildPath(Video("shared/x.mkv"), Library(libGuid)));
    ItemOf(BuildPath(Video("shared/y.mkv"), Library(libGuid)));
  }
  EXPECT_EQ(Directories("lib-1"), 1);
  EXPECT_EQ(Directories("lib-2"), 1);

  const auto others = Library("lib-3", "Others");
  // Two videos in one folder would be grouped in another library; here both stay without a parent
  // and no folder item appears.
  for (const char* name : {"loose/p.mkv", "loose/q.mkv"}) {
    auto item = ItemOf(BuildPath(Video(name), others));
    EXPECT_EQ(item.LogicType, 2) << name;
    EXPECT_EQ(item.ParentGuid, "") << name;
  }
  EXPECT_EQ(Directories("lib-3"), 0);
}

TEST_F(VideoTest, NfoDescribesTheVideo) {
  // Stored before the build so that the first actor, with the id 4242, is matched to an existing
  // person and not made anew.
  ASSERT_TRUE(storage::CreatePerson(
      {.Guid = "stored-person", .ZelkId = "p-9", .TmdbId = 4242, .Lan = "en", .Name = "Stored One"}));
  const auto path = Video("films/Reel.mkv");
  // The actors cover each source in turn: a stored person, one from the metadata service, an id
  // the service does not know, a name without an id, the same name again, and an empty name, which
  // must give no link.
  testsupport::WriteFile(lib_ / "films/Reel.nfo", R"(<?xml version="1.0" encoding="UTF-8"?>
<movie>
  <title>Reel Title</title>
  <originaltitle>Original Reel</originaltitle>
  <plot>What happens.</plot>
  <releasedate>1994-06-01</releasedate>
  <genre>Action</genre>
  <genre>动作</genre>
  <genre>Science Fiction</genre>
  <genre>Action</genre>
  <actor><name>Known By Id</name><role>Guide</role><tmdbid>4242</tmdbid></actor>
  <actor><name>From Service</name><role>Lead</role><tmdbid>6384</tmdbid></actor>
  <actor><name>Unknown Id</name><role>Extra</role><tmdbid>555000</tmdbid></actor>
  <actor><name>Local Hero</name><role>Hero</role><thumb>http://127.0.0.1:1/thumb/hero.png</thumb></actor>
  <actor><name>Local Hero</name><role>Hero again</role></actor>
  <actor><name></name><role>Nobody</role></actor>
</movie>)");
  testsupport::WriteFile(lib_ / "films/poster.jpg", "poster-bytes");
  // Empties the image queue, so that the jobs counted later come from this build alone.
  TakeImageJobs();

  auto item = ItemOf(BuildPath(path, Library("lib-1")));
  EXPECT_EQ(item.Title, "Reel Title");
  EXPECT_EQ(item.OriginalTitle, "Original Reel");
  EXPECT_EQ(item.Overview, "What happens.");
  EXPECT_EQ(item.ReleaseDate, "1994-06-01");
  EXPECT_EQ(item.SortTitle, "Reel.mkv");  // from the file name, not the NFO title
  EXPECT_FALSE(item.Posters.empty());
  EXPECT_EQ(Tags(item.Guid, "Decade"), std::vector<std::string>{"1990s"});
  // English names only, in order, repeats kept.
  EXPECT_EQ(Tags(item.Guid, "Genre"), (std::vector<std::string>{"28", "878", "28"}));

  // Expected links in the order of the NFO file. Both "Local Hero" entries lead to one person but
  // keep their own roles.
  struct Want {
    const char* role;
    const char* zelkId;
  } want[] = {
      {"Guide", "p-9"},
      {"Lead", "p-1"},
      {"Extra", "LOCAL_PERSON_Unknown Id"},
      {"Hero", "LOCAL_PERSON_Local Hero"},
      {"Hero again", "LOCAL_PERSON_Local Hero"},
  };
  auto links = Query(
      "SELECT ip.role, ip.job, ip.\"order\", ip.department, p.zelk_id FROM item_person ip JOIN person p ON p.guid = "
      "ip.person_guid WHERE ip.item_guid = ? ORDER BY ip.rowid",
      {db::Value(item.Guid)});
  // ASSERT, because the loop indexes the rows by the expected count and would run past the end of
  // a shorter result.
  ASSERT_EQ(links.rows.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& row = links.rows[i];
    EXPECT_EQ(db::AsText(row[0]), want[i].role) << i;
    EXPECT_EQ(db::AsText(row[1]), "Actor") << i;
    EXPECT_EQ(db::AsInt(row[2]), 0) << i;
    EXPECT_EQ(db::AsText(row[3]), "") << i;
    EXPECT_EQ(db::AsText(row[4]), want[i].zelkId) << i;
  }
  // These are p-9, p-1 and the two local people; the repeated Local Hero adds none and the
  // nameless actor is left out.
  EXPECT_EQ(Scalar("SELECT count(*) FROM person"), 4);  // the stored one and three new

  auto service = storage::GetPersonByZelkIdAndLan("p-1", "en");
  ASSERT_TRUE(service);
  EXPECT_EQ(storage::GetPersonDetail(service->Guid)->TmdbId, 6384);
  auto hero = storage::GetPersonDetail(storage::GetPersonByZelkIdAndLan("LOCAL_PERSON_Local Hero", "en")->Guid);
  EXPECT_EQ(hero->Name, "Local Hero");
  EXPECT_EQ(hero->OriginalName, "Local Hero");
  EXPECT_FALSE(hero->ProfilePath.empty());

  // The photos: the service's one of p-1 and the NFO's thumbnail, fetched by
  // its own address for the video.
  auto jobs = TakeImageJobs();
  ASSERT_EQ(jobs.size(), 2u);
  // The check does not rely on the order of the two jobs: the one with a Url is the NFO thumbnail.
  const auto& thumb = jobs[0].Url.empty() ? jobs[1] : jobs[0];
  EXPECT_EQ(thumb.Url, "http://127.0.0.1:1/thumb/hero.png");
  EXPECT_EQ(thumb.Guid, item.Guid);
  EXPECT_EQ(thumb.HashPath, hero->ProfilePath);
  EXPECT_EQ(thumb.HashPath, util::GetHashFilePathTheSame(thumb.Path));

  // A second video with the same actor links to the same local person and
  // downloads nothing again.
  const auto second = Video("other/Second.mkv");
  testsupport::WriteFile(lib_ / "other/Second.nfo",
                         "<movie><actor><name>Local Hero</name><thumb>http://127.0.0.1:1/thumb/hero.png</thumb>"
                         "</actor></movie>");
  auto item2 = ItemOf(BuildPath(second, Library("lib-1")));
  EXPECT_EQ(Scalar("SELECT count(*) FROM person WHERE zelk_id = 'LOCAL_PERSON_Local Hero'"), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_person WHERE item_guid = ? AND person_guid = ?",
                   {db::Value(item2.Guid), db::Value(hero->Guid)}),
            1);
  // The second NFO file names the same thumbnail, yet the person already exists, so no job is
  // queued.
  EXPECT_TRUE(TakeImageJobs().empty());
}

TEST_F(VideoTest, FailedCommitReportsNothing) {
  // The trigger makes the insert of the media row fail inside the commit. That no item row remains
  // shows that the whole commit is rolled back, and the empty sink shows that nothing is announced
  // before the rows are stored.
  Exec("CREATE TRIGGER refuse_media BEFORE INSERT ON item_media BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_FALSE(BuildPath(Video("x/a.mkv"), Library("lib-1")));
  EXPECT_EQ(Scalar("SELECT count(*) FROM item"), 0);
  EXPECT_TRUE(indexGuids_.Sent().empty());
}

// Whichever video is stored first finds no sibling, the second makes the folder item, and the
// other six must find it. Without the folder lock, two threads could both see no folder item and
// make one each.
TEST_F(VideoTest, ConcurrencyOfVideosOfOneFolder) {
  constexpr int kVideos = 8;
  std::vector<std::string> paths;
  for (int i = 0; i < kVideos; ++i) paths.push_back(Video("burst/v" + std::to_string(i) + ".mkv"));
  // Sized in advance so that each thread writes only its own slot and the vector never reallocates
  // while they run.
  std::vector<std::optional<storage::ItemMedia>> built(kVideos);
  {
    // The jthreads join when this scope ends, so every build is finished before the results are
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kVideos; ++i)
      threads.emplace_back([&, i] { built[i] = BuildPath(paths[i], Library("lib-1")); });
  }
  ASSERT_EQ(Directories(), 1);
  const std::string dir = db::AsText(Query("SELECT guid FROM item WHERE type = 'Directory'").rows.at(0).at(0));
  for (int i = 0; i < kVideos; ++i) {
    ASSERT_TRUE(built[i]) << i;
    // This includes the video stored first, which got its parent only when the second one was
    // built.
    EXPECT_EQ(storage::GetItem(built[i]->ItemGuid)->ParentGuid, dir) << i;
  }
}

}  // namespace
}  // namespace zelk::video
