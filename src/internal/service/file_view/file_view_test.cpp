/*
 * Runs the folder view against the fixture's small library, from folder ids and breadcrumbs
 * through listings to watched marks and look-ups by media guid. The fixture adds videos but no
 * folder records, so a test first lists a folder or walks a path, which makes the records, and
 * then passes the ids it got to the call under test. Expected values depend on the fixture's paths
 * and creation times, where a video's creation time also sets its place in an unsorted listing.
 * Changing a fixture video therefore shifts titles, totals and list indexes in several tests.
 */
#include "internal/service/file_view/file_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "infra/keylock/keylock.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/mdb_info.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/file_view/file_view_fixture_test.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/library.h"
#include "internal/storage/media_file.h"
#include "internal/storage/play_record.h"

namespace zelk::file_view {
namespace {

using testing::FileViewTest;
using testing::Texts;

// Walks down from the library through a and b to c, taking each id from the listing above it, and
// then checks that breadcrumbs built on their own carry the same ids.
TEST_F(FileViewTest, NestedFoldersListInNaturalOrderWithBreadcrumbs) {
  model::FileViewRes top = List({});
  EXPECT_EQ(top.MdbName, "Home");
  EXPECT_EQ(Titles(top), (Texts{"a", "n"})) << "/m/a/b lies inside /m/a";
  EXPECT_EQ(top.Total, 2);
  EXPECT_TRUE(top.JumpList.empty());
  const std::string a = IdOf(top, "a");
  EXPECT_TRUE(a.starts_with("fv_"));
  EXPECT_EQ(a, FolderId("/m/a"));
  // A logic_type of 1 marks one of the library's own top-level folders, and 2 marks a folder below
  // one.
  EXPECT_EQ(Scalar("SELECT logic_type FROM item WHERE guid = ?", {db::Value(a)}), 1);

  model::FileViewRes inA = List({.FvGuid = a});
  EXPECT_EQ(inA.Dir, "/m/a");
  // Natural order compares digits by value, so "Ep 2" comes before "Ep 10", where plain text order
  // would put "Ep 10" first. The lower-case b also precedes "Ep", so capitals do not sort ahead.
  EXPECT_EQ(Titles(inA), (Texts{"b", "bc", "Ep 2", "Ep 10", "tv0"})) << "folders first, then files";
  EXPECT_EQ(inA.Total, 5);
  // The first crumb stands for the library itself, which has no folder id, so its id is empty.
  EXPECT_EQ(inA.JumpList, (std::vector<model::FileViewJump>{{"", "Home"}, {a, "a"}}));
  // Files follow the folders, so the last entry is top.mkv, the one video directly in /m/a.
  const model::ItemInfo& file = inA.List.back();
  EXPECT_EQ(file.Guid, "v0");
  EXPECT_EQ(file.MediaGuid, "mv0");
  EXPECT_EQ(file.FileName, "top.mkv");
  EXPECT_EQ(file.MediaStream.Resolutions, (Texts{"1080p"}));
  EXPECT_EQ(file.ParentGuid, a);
  EXPECT_EQ(file.ParentTitle, "a");
  EXPECT_EQ(file.AncestorGuid, lib_);
  EXPECT_EQ(file.AncestorCategory, "Others");
  // The value 2 marks a folder found through its live files; removed folders carry 1 instead.
  EXPECT_EQ(inA.List.front().Blacked, 2);

  const std::string b = IdOf(inA, "b");
  EXPECT_EQ(Scalar("SELECT logic_type FROM item WHERE guid = ?", {db::Value(b)}), 2)
      << "a library folder below another one is not top-level";
  model::FileViewRes inB = List({.FvGuid = b});
  EXPECT_EQ(Titles(inB), (Texts{"c", "tv2"}));
  const std::string c = IdOf(inB, "c");
  model::FileViewRes inC = List({.FvGuid = c});
  EXPECT_EQ(Titles(inC), (Texts{"tv1"}));
  EXPECT_EQ(inC.JumpList, (std::vector<model::FileViewJump>{{"", "Home"}, {a, "a"}, {b, "b"}, {c, "c"}}))
      << "the same ids as the listings";
  // The trailing slash is cleaned away before the look-up, so both spellings reach the same
  // records.
  EXPECT_EQ(GenFileViewItemBetween(lib_, "/m/a/b/c/"), inC.JumpList);

  model::FileViewRes desc = List({.FvGuid = a, .SortDirection = "DESC"});
  // Descending order turns the folders around within their own group; the file tv0 still comes
  // after them.
  EXPECT_EQ(Titles(desc), (Texts{"Ep 10", "Ep 2", "bc", "b", "tv0"}));
  // The direction is compared without regard to case, so "desc" works like "DESC".
  EXPECT_EQ(Titles(List({.SortDirection = "desc"})), (Texts{"n", "a"}));

  nlohmann::ordered_json j = inA.ToJson();
  EXPECT_EQ(j["jump_list"][0], (nlohmann::ordered_json{{"fv_guid", ""}, {"base_name", "Home"}}));
  EXPECT_EQ(j["list"][0]["blacked"], 2);
  // Index 4 is the file, after the four folders b, bc, Ep 2 and Ep 10.
  EXPECT_EQ(j["list"][4]["media_stream"]["resolutions"], nlohmann::ordered_json::array({"1080p"}));
}

// An id is made at the first look-up of a folder and found again afterwards, and it can be turned
// back into its library and path.
TEST_F(FileViewTest, FolderIdsAreStable) {
  const std::string id = FolderId("/m/a/b/c");
  EXPECT_EQ(id, "<none>");
  auto crumbs = GenFileViewItemBetween(lib_, "/m/a/b/c");
  // Four crumbs: the library, then a, b and c.
  ASSERT_EQ(crumbs.size(), 4u);
  EXPECT_EQ(crumbs.back().FvGuid, FolderId("/m/a/b/c"));
  EXPECT_EQ(GenFileViewItemBetween(lib_, "/m/a/b/c"), crumbs);
  auto back = GetMdbGuidAndPathByFileViewGuid(crumbs.back().FvGuid);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::pair<std::string, std::string>{lib_, "/m/a/b/c"}));
  // The records are those of a, b and c. The library crumb makes none, and the repeated call above
  // added none.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item WHERE type = 'Directory'"), 3) << "one record per folder";

  // A path outside the library's folders, an empty path and an unknown library give an empty list,
  // not an error.
  EXPECT_TRUE(GenFileViewItemBetween(lib_, "/elsewhere/x").empty());
  EXPECT_TRUE(GenFileViewItemBetween(lib_, "/m/ab").empty()) << "not inside /m/a";
  EXPECT_TRUE(GenFileViewItemBetween(lib_, "").empty());
  EXPECT_TRUE(GenFileViewItemBetween("nolib", "/m/a").empty());
}

// Each refusal has its own cause, and the set-up makes sure the id in question really resolves
// where the cause is something other than the id.
TEST_F(FileViewTest, ListingErrors) {
  const std::string a = IdOf(List({}), "a");
  AddItem({.Guid = "other", .Type = itemtype::MediaDB, .Title = "Other", .Path = "/z"});
  ASSERT_TRUE(storage::CreateFolderDelete(lib_, "/m/a/bc"));
  // Asking for the id directly makes the record, so the refusal below comes from the removal mark
  // and not from an unknown id.
  const std::string bc = FileViewGuid({.Guid = lib_, .Category = "Others"}, "/m/a/bc", false);
  ASSERT_TRUE(storage::CreateMediaDelete(lib_, "/m/a/Ep 2/5.mkv"));
  // Only /m/a/bc is marked as removed. Its child d has a record but no mark of its own, so it is
  // refused through its parent.
  const std::string inRemoved = FileViewGuid({.Guid = lib_, .Category = "Others"}, "/m/a/bc/d", false);
  struct Case {
    const char* what;
    ListQuery q;
    zelkerror::ZelkError want;
  };
  const std::vector<Case> cases = {
      {"no library", {.MdbGuid = ""}, zelkerror::InvalidParams},
      {"unknown library", {.MdbGuid = "nolib"}, zelkerror::NotFound},
      {"folder of another library", {.MdbGuid = "other", .FvGuid = a}, zelkerror::InvalidParams},
      {"removed folder", {.MdbGuid = lib_, .FvGuid = bc}, zelkerror::InvalidParams},
      {"folder whose parent is removed", {.MdbGuid = lib_, .FvGuid = inRemoved}, zelkerror::InvalidParams},
      {"not a folder id", {.MdbGuid = lib_, .FvGuid = "v1"}, zelkerror::InvalidParams},
      {"unknown folder id", {.MdbGuid = lib_, .FvGuid = "fv_nothing"}, zelkerror::NotFound},
  };
  for (const Case& c : cases) {
    // GetList is called directly because the fixture's List fills in an empty library guid and
    // would hide the first case.
    auto r = GetList(c.q);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Code(), c.want.Code) << c.what;
  }
}

// With ShowRemoved, removed folders and files appear beside the live ones, and Blacked tells them
// apart: 1 for removed, 0 for a folder known only from removed files, 2 for a folder with live
// files.
TEST_F(FileViewTest, RemovedEntriesInTheAdministratorsView) {
  const std::string a = IdOf(List({}), "a");
  ASSERT_TRUE(storage::CreateFolderDelete(lib_, "/m/a/bc"));         // removed, yet bc still holds a live file
  ASSERT_TRUE(storage::CreateMediaDelete(lib_, "/m/a/gone/x.mkv"));  // a folder with removed files only
  ASSERT_TRUE(storage::CreateMediaDelete(lib_, "/m/a/old.mkv"));

  model::FileViewRes admin = List({.FvGuid = a, .ShowRemoved = true});
  // Removed files precede the live ones because no sort column is given, and their title is the
  // file name, hence "old.mkv" beside "tv0".
  EXPECT_EQ(Titles(admin), (Texts{"b", "bc", "Ep 2", "Ep 10", "gone", "old.mkv", "tv0"}));
  std::map<std::string, std::int64_t> blacked;
  for (const model::ItemInfo& e : admin.List) blacked[e.Title] = e.Blacked;
  EXPECT_EQ(blacked["bc"], 1) << "listed once, as removed";
  EXPECT_EQ(blacked["gone"], 0);
  EXPECT_EQ(blacked["old.mkv"], 1);
  EXPECT_EQ(blacked["b"], 2);
  // Index 4 is "gone", whose value 0 is left out of the JSON.
  EXPECT_FALSE(admin.ToJson()["list"][4].contains("blacked"));
  EXPECT_EQ(admin.ToJson()["list"][5]["guid"], "") << "a removed file has no guid";

  // Without ShowRemoved, bc is still listed, since its live file 3.mkv leads to it, while "gone"
  // and old.mkv disappear.
  EXPECT_EQ(Titles(List({.FvGuid = a})), (Texts{"b", "bc", "Ep 2", "Ep 10", "tv0"}));
  EXPECT_EQ(Titles(List({.FvGuid = a, .ShowRemoved = true, .ExcludeFolders = true})), (Texts{"old.mkv", "tv0"}));
}

// The new files are created in the order Ep10, Ep2, so creation order and name order differ and
// the test can tell which one was used.
TEST_F(FileViewTest, FilesSortByNameWhenAsked) {
  const std::string a = IdOf(List({}), "a");
  Video("e10", "/m/a/Ep10.mkv", 8);
  Video("e2", "/m/a/Ep2.mkv", 9);
  auto files = [](const model::FileViewRes& res) {
    Texts out;
    for (const model::ItemInfo& e : res.List) {
      if (e.Type != "Directory") out.push_back(e.FileName);
    }
    return out;
  };
  EXPECT_EQ(files(List({.FvGuid = a})), (Texts{"top.mkv", "Ep10.mkv", "Ep2.mkv"})) << "by creation time";
  EXPECT_EQ(files(List({.FvGuid = a, .SortColumn = "sort_title"})), (Texts{"Ep2.mkv", "Ep10.mkv", "top.mkv"}));
  EXPECT_EQ(files(List({.FvGuid = a, .SortColumn = "sort_title", .SortDirection = "Desc"})),
            (Texts{"top.mkv", "Ep10.mkv", "Ep2.mkv"}));
}

// Covers what a file entry gets beyond its own row: the last-play flag, the series title and
// season count of an episode, and the task that measures its poster.
TEST_F(FileViewTest, FileEntriesCarryLastPlaySeriesAndPosterTasks) {
  // The store is bound before the listing because GetList publishes the measuring task while it
  // builds the entries.
  zelkimage::ImageStore images({});
  auto bound = zelkimage::BindImageStore(images);
  const std::string a = IdOf(List({}), "a");
  AddItem({.Guid = "show", .Type = itemtype::TV, .Title = "Show"}, lib_);
  AddItem({.Guid = "s1", .Type = itemtype::Season, .Title = "Season 1", .ParentGuid = "show"}, lib_);
  Video("ep", "/m/a/ep.mkv", 20);
  // The row starts as a plain video and becomes an episode here. Its parent chain is s1 and then
  // show, which is where the series title comes from, and its poster has no size yet.
  Exec("UPDATE item SET type = 'Episode', parent_guid = 's1', posters = '/fv/p.jpg' WHERE guid = 'ep'");
  // By update_time the order is v0 at 100, ep at 200, v2 at 300. Since v2 lies in /m/a/b, the
  // latest play among the files of /m/a is ep.
  Exec(
      "INSERT INTO item_user_play (item_guid, user_guid, watched, ts, update_time) VALUES ('v0', 'u', 0, 5, 100), "
      "('ep', 'u', 0, 9, 200), ('v2', 'u', 0, 9, 300)");

  model::FileViewRes res = List({.FvGuid = a, .Watched = ""});
  std::map<std::string, model::ItemInfo> byGuid;
  for (const model::ItemInfo& e : res.List) byGuid[e.Guid] = e;
  EXPECT_TRUE(byGuid["ep"].LastPlay) << "v2 was played later, but not in this folder";
  EXPECT_FALSE(byGuid["v0"].LastPlay);
  EXPECT_EQ(byGuid["ep"].TvTitle, "Show");
  EXPECT_EQ(byGuid["ep"].LocalNumberOfSeasons, 1);
  EXPECT_EQ(byGuid["ep"].Poster, "/fv/p.jpg");
  EXPECT_TRUE(images.HaveHeightWidthTask("/fv/p.jpg")) << "an unmeasured poster is measured";
  // With creation time 20 against 1 for v0, ep is the last entry.
  EXPECT_EQ(res.ToJson()["list"].back()["last_play"], true);
}

// Marks folder b and then clears c, checking after each step which folders and videos changed and
// how the watched filter sees them.
TEST_F(FileViewTest, MarkingAFolderMarksExactlyTheVideosBelowIt) {
  const std::string a = IdOf(List({}), "a");
  const std::string b = IdOf(List({.FvGuid = a}), "b");
  const std::string c = GenFileViewItemBetween(lib_, "/m/a/b/c").back().FvGuid;
  // One video below b is half played at 50, the other is already watched with its position at 30,
  // so the two ways of treating a position can be told apart.
  Exec(
      "INSERT INTO item_user_play (item_guid, user_guid, watched, ts) VALUES ('v2', 'u', 0, 50), "
      "('v1', 'u', 1, 30)");

  auto r = WatchedFileView({.UserGuid = "u", .ItemGuid = b});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  using Rec = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(Record(b), (Rec{1, 0}));
  EXPECT_EQ(Record(c), (Rec{1, 0}));
  EXPECT_EQ(Record("v2"), (Rec{1, 0})) << "a video not watched before starts over";
  EXPECT_EQ(Record("v1"), (Rec{1, 30})) << "an already watched video keeps its position";
  for (const char* outside : {"v3", "v0", "v4", "v7"}) EXPECT_EQ(Record(outside), (Rec{-1, -1})) << outside;
  // The four are the folders b and c and the videos v2 and v1.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_user_play WHERE user_guid = 'u' AND watched = 1"), 4);

  EXPECT_EQ(Titles(List({.FvGuid = a, .Watched = "1"})), (Texts{"b"}));
  // The "0" filter also admits entries without a play record, such as bc and tv0.
  EXPECT_EQ(Titles(List({.FvGuid = a, .Watched = "0"})), (Texts{"bc", "Ep 2", "Ep 10", "tv0"}));

  // Clearing the mark of c also clears the folders above it.
  ASSERT_TRUE(CancelWatchedFileView({.UserGuid = "u", .ItemGuid = c}).has_value());
  EXPECT_EQ(Record(c).first, 0);
  EXPECT_EQ(Record(b).first, 0);
  EXPECT_EQ(Record("v1").first, 0);
  EXPECT_EQ(Record("v2").first, 1) << "beside c, not below it";
  // No entry is left: b lost its mark together with c, although v2 inside it is still watched.
  EXPECT_EQ(Titles(List({.FvGuid = a, .Watched = "1"})), Texts{});
  EXPECT_EQ(Titles(List({.FvGuid = a, .Watched = "0"})), (Texts{"b", "bc", "Ep 2", "Ep 10", "tv0"}));

  ASSERT_TRUE(CancelWatchedOtherMdbVideo({.UserGuid = "u", .ItemGuid = "v2"}).has_value());
  EXPECT_EQ(Record("v2").first, 0);
}

// Covers refusals of the marking calls, including the one given while another call for the same
// user and folder is running.
TEST_F(FileViewTest, MarkErrors) {
  const std::string a = IdOf(List({}), "a");
  // Holding this lock plays the part of a running call. The key must be spelled exactly as the
  // marking code spells it, or the first two cases would succeed.
  keylock::Lock busy = keylock::Default().New("file_view_watched_u_" + a);
  busy.Lock();
  struct Case {
    const char* what;
    Expected<bool> got;
    zelkerror::ZelkError want;
  };
  // The calls run while this list is built, with the lock held; the loop below only compares their
  // results.
  const std::vector<Case> cases = {
      {"same user and folder running", WatchedFileView({.UserGuid = "u", .ItemGuid = a}), zelkerror::TooManyRequest},
      {"cancel while running", CancelWatchedFileView({.UserGuid = "u", .ItemGuid = a}), zelkerror::TooManyRequest},
      {"unknown folder", WatchedFileView({.UserGuid = "u", .ItemGuid = "fv_none"}), zelkerror::NotFound},
      {"unknown video", CancelWatchedOtherMdbVideo({.UserGuid = "u", .ItemGuid = "none"}), zelkerror::NotFound},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error().Code(), c.want.Code) << c.what;
  }
  // The user is part of the lock key, so the lock held for "u" does not block "other".
  EXPECT_TRUE(WatchedFileView({.UserGuid = "other", .ItemGuid = a}).has_value()) << "another user is not held up";
  busy.UnLock();
  EXPECT_TRUE(WatchedFileView({.UserGuid = "u", .ItemGuid = a}).has_value());
}

// Starts from media guids and paths instead of folder ids, and checks what each look-up gives when
// nothing matches.
TEST_F(FileViewTest, MediaFileLookups) {
  const std::string b = GenFileViewItemBetween(lib_, "/m/a/b").back().FvGuid;
  EXPECT_EQ(GetParentGuidByMdbAndMediaGuid(lib_, "mv2"), b);
  // An unknown media guid gives the text "-1" here, whereas the look-up without a library gives a
  // pair of empty strings.
  EXPECT_EQ(GetParentGuidByMdbAndMediaGuid(lib_, "none"), "-1");
  EXPECT_EQ(GetParentGuidByMediaGuid("mv2"), (std::pair<std::string, std::string>{b, "b"}));
  EXPECT_EQ(GetParentGuidByMediaGuid("none"), (std::pair<std::string, std::string>{}));

  auto entry = GetFileViewVoByMediaGuid("mv1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Guid, "v1");
  EXPECT_EQ(entry->FileName, "1.mkv");
  EXPECT_FALSE(GetFileViewVoByMediaGuid("none"));

  Texts below;
  auto infos = GetMediaFileInfoInAllSubLevel(lib_, "/m/a/b");
  ASSERT_TRUE(infos) << infos.error().Text();
  for (const MediaFileInfo& i : *infos) below.push_back(i.FilePath);
  // Sorted here so that the check does not depend on the order of the result.
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (Texts{"/m/a/b/2.mkv", "/m/a/b/c/1.mkv"})) << "never /m/a/bc";
  for (const auto& [path, code] :
       std::vector<std::pair<std::string, std::int64_t>>{{"/", -1}, {"", -1}, {"/elsewhere", -1}, {"/m/ab", -1}}) {
    auto r = GetMediaFileInfoInAllSubLevel(lib_, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Code(), code) << path;
  }
  EXPECT_EQ(GetMediaFileInfoInAllSubLevel("nolib", "/m/a").error().Code(), -6);

  // The file "x 10" is created before "x 9", so the expected order tx9, tx10 can only come from
  // natural sorting. The video in c is absent because only files directly in b count.
  Video("x10", "/m/a/b/x 10.mkv", 10);
  Video("x9", "/m/a/b/x 9.mkv", 11);
  Texts titles;
  for (const FolderVideo& v : GetVideoGuisdAnParentGuidsByFvGuid(b)) titles.push_back(v.Title);
  EXPECT_EQ(titles, (Texts{"tv2", "tx9", "tx10"}));
  // Without the "fv_" prefix the id is refused, and the refusal comes out as an empty list.
  EXPECT_EQ(GetChildrenGuidByFvGuid("bad").size(), 0u);
}

// When a library stops naming a folder as its own, the folder keeps its record and id but loses
// its top-level role.
TEST_F(FileViewTest, StaleTopLevelFoldersAreDemoted) {
  const model::FileViewRes before = List({});
  const std::string a = IdOf(before, "a");
  const std::string n = IdOf(before, "n");
  Exec("UPDATE item SET path = '/m/a,/m/a/b' WHERE guid = ?", {db::Value(lib_)});
  // The path was changed straight in the database, and GetRootGuidList reads the folder list
  // through this cache, so the old list must go first.
  mdbcache::Single::ClearCache(lib_);
  EXPECT_EQ(GetRootGuidList(lib_), (Texts{a}));
  EXPECT_EQ(Scalar("SELECT logic_type FROM item WHERE guid = ?", {db::Value(n)}), 2);
  EXPECT_EQ(Titles(List({})), (Texts{"a"}));
}

}  // namespace
}  // namespace zelk::file_view
