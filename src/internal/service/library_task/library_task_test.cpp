#include "internal/service/library_task/library_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/keylock/keylock.h"
#include "infra/platformpath/platformpath.h"
#include "infra/syncx/wait_group.h"
#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/removal/removal.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/media_file.h"
#include "internal/storage/server_row.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"
#include "support/eventually.h"
#include "support/link_swap.h"

namespace zelk::library_task {
namespace {

namespace fs = std::filesystem;
using db::Value;
using namespace std::chrono_literals;

// Cloud drives are mounted below the platform's mount root, in the folder
// the test main gave the process as its platform root.
fs::path PlatformRoot() {
  return platformpath::Path("/");
}

// A library of real folders and a stand-in for the scrape bus that
// catalogues each event's path as a video (once) and calls the event back,
// either at once or when the test releases the held events.
class LibraryTaskTest : public storage::testing::CatalogueTest {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    CatalogueTest::SetUp();
    guid_ = "lib" + std::to_string(++libraries_);
    lib_ = (root_ / "lib").string();
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = (root_ / "meta").string()}));
    indexmgr::Init((root_ / "meta" / "index").string());
    tasks_.emplace(
        Options{.sink =
                    [this](model::FNotifyMsg msg, bool) {
                      std::lock_guard lock(mu_);
                      events_.push_back({msg.Path, msg.Event.Name()});
                      if (hold_) {
                        held_.push_back(std::move(msg));
                      } else {
                        Scrape(msg);
                      }
                      return true;
                    },
                .blackList = [](const std::string& path) { return path.find("#recycle") != std::string::npos; },
                .timings = {.afterWalk = 20ms, .beforeCheckEnds = 1ms, .beforeDeleteEnds = 1ms, .progressEvery = 5ms},
                .checkHooks = {.beforeLook =
                                   [this](const std::string& path) {
                                     if (beforeLook_) beforeLook_(path);
                                   },
                               .afterLook =
                                   [this](const std::string& path) {
                                     if (afterLook_) afterLook_(path);
                                   }}});
    Library({lib_});
  }
  void TearDown() override {
    tasks_.reset();
    // The library record is cached process-wide; other suites reuse guids.
    mdbcache::Single::ClearCache(guid_);
    indexmgr::Init("");
    CatalogueTest::TearDown();
  }

  void Library(const std::vector<std::string>& folders, std::int64_t skipMiB = 0) {
    std::string joined;
    for (const auto& f : folders) joined += (joined.empty() ? "" : ",") + f;
    Exec("DELETE FROM item WHERE guid = ?", {Value(guid_)});
    Exec("DELETE FROM mediadb_config WHERE item_guid = ?", {Value(guid_)});
    AddItem({.Guid = guid_, .Type = itemtype::MediaDB, .Title = "Library", .Path = joined});
    Exec("INSERT INTO mediadb_config (item_guid, category, skip_filesize) VALUES (?, 'Movies', ?)",
         {Value(guid_), Value(skipMiB)});
    mdbcache::Single::ClearCache(guid_);
  }
  std::string File(const std::string& rel, std::size_t bytes = 16) {
    const fs::path p = fs::path(lib_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
    return p.string();
  }
  // Catalogues the path as a video of the library unless it is known already.
  void Scrape(const model::FNotifyMsg& msg) {
    if (storage::GetItemMediaByPath(msg.Path, guid_)) {
      ++unchanged_;
    } else {
      const std::string item = "v-" + std::to_string(++made_);
      AddItem({.Guid = item, .Type = itemtype::Video}, guid_);
      Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES (?, ?, ?, ?, 1)",
           {Value("m-" + item), Value(item), Value(msg.Path), Value(storage::DirOfPath(msg.Path))});
    }
    if (msg.CompletedFun) msg.CompletedFun();
  }
  void ReleaseHeld() {
    std::vector<model::FNotifyMsg> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
      hold_ = false;
    }
    for (const auto& m : held) Scrape(m);
  }
  // Runs a scan (and its data check) of the library to the end.
  void ScanToEnd(model::Json description = nullptr, std::vector<std::string> dirs = {}) {
    auto wg = std::make_shared<syncx::WaitGroup>();
    wg->Add(1);
    task_manager::MdbScopedTaskData data;
    data.ScrapDirList = dirs.empty() ? std::vector<std::string>{lib_} : dirs;
    data.Description = std::move(description);
    ASSERT_TRUE(ScanTaskManager()->CreateTask(guid_, data, wg).has_value());
    ASSERT_TRUE(wg->WaitFor(10s));
    // Finished tasks leave the lists, so the next scan of the library is accepted.
    ScanTaskManager()->ListTasks();
    DataCheckManager()->ListTasks();
  }
  // Runs a data check of the whole library to the end, with nothing found
  // by a scan: every file is looked for.
  void CheckToEnd() {
    auto wg = std::make_shared<syncx::WaitGroup>();
    wg->Add(1);
    ASSERT_TRUE(DataCheckManager()->CreateTask(guid_, task_manager::MdbScopedTaskData{}, wg).has_value());
    ASSERT_TRUE(wg->WaitFor(10s));
    DataCheckManager()->ListTasks();
  }
  // A media row of a new video item of the library at `path`; the item's guid.
  // With `thumbs`, the row names that progress-thumbnail folder, made here.
  std::string Row(const std::string& path, const std::string& thumbs = "") {
    const std::string item = "row-" + std::to_string(++rows_);
    AddItem({.Guid = item, .Type = itemtype::Video}, guid_);
    Exec("INSERT INTO item_media (guid, item_guid, path, dir, type, progress_thumb_hash_dir) VALUES (?, ?, ?, ?, 1, ?)",
         {Value("m-" + item), Value(item), Value(path), Value(storage::DirOfPath(path)), Value(thumbs)});
    if (!thumbs.empty()) {
      fs::create_directories(Thumbs(thumbs));
      std::ofstream(Thumbs(thumbs) / "1.webp") << "x";
    }
    return item;
  }
  fs::path Thumbs(const std::string& hashDir) const { return root_ / "meta" / "progress_thumb" / hashDir; }
  bool ItemExists(const std::string& guid) {
    return !Query("SELECT guid FROM item WHERE guid = ?", {Value(guid)}).rows.empty();
  }
  std::set<std::string> MediaPaths() {
    std::set<std::string> out;
    for (const auto& row : Query("SELECT path FROM item_media").rows) out.insert(db::AsText(row.front()));
    return out;
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  static inline int libraries_ = 0;
  std::string guid_, lib_;
  std::mutex mu_;
  // Guarded by mu_:
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<model::FNotifyMsg> held_;
  bool hold_ = false;
  int made_ = 0;
  int unchanged_ = 0;
  indexmgr::BoundMediaIndex mediaIndex_;
  // Run by the data check around each look; set while no check runs.
  std::function<void(const std::string&)> beforeLook_, afterLook_;
  int rows_ = 0;  // made by Row, on the test's thread
  // Bound for the test's length: what the functions under test reach.
  std::optional<BoundLibraryTasks> tasks_;
};

TEST_F(LibraryTaskTest, ScanSendsVideosAndDiscFoldersOnceEach) {
  Library({lib_}, 1);
  const std::string big = File("b.mkv", 1048576);
  File("a-small.mkv", 1048575);  // below the skip size
  File("notes.txt");
  const std::string disc = (fs::path(lib_) / "Film").string();
  File("Film/BDMV/index.bdmv", 1048576);
  File("Film/BDMV/STREAM/00000.m2ts", 1048576);
  const std::string extra = File("Film/extra/c.mkv", 1048576);
  File("#recycle/x.mkv", 1048576);
  fs::create_symlink(big, fs::path(lib_) / "link.mkv");  // judged by its own size: skipped

  ScanToEnd();
  // Byte order of the names: "Film" before "b.mkv".
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, std::string>>{
                          {disc, "CREATED_BDMV_DIR_FAST"}, {extra, "CREATED"}, {big, "CREATED"}}));
  auto info = ScanTaskManager()->GetTask(guid_);
  EXPECT_FALSE(info.has_value());  // dropped from the list once finished
}

TEST_F(LibraryTaskTest, ScanCompletesWhenItsLastEventFinishesAfterTheWalk) {
  File("a.mkv");
  File("b.mkv");
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  auto wg = std::make_shared<syncx::WaitGroup>();
  wg->Add(1);
  task_manager::MdbScopedTaskData data;
  data.ScrapDirList = {lib_};
  ASSERT_TRUE(ScanTaskManager()->CreateTask(guid_, data, wg).has_value());
  EXPECT_FALSE(wg->WaitFor(200ms));  // the walk is over, the events are not
  EXPECT_EQ(ScanTaskManager()->GetTask(guid_)->Status, taskstatus::Running);
  EXPECT_EQ(ScanTaskManager()->CreateTask(guid_, data, nullptr).error(), Error(zelkerror::TaskDuplicate));
  ReleaseHeld();
  ASSERT_TRUE(wg->WaitFor(10s));
  const auto scan = ScanTaskManager()->GetTask(guid_);
  EXPECT_EQ(scan->Status, taskstatus::Succeeded);
  EXPECT_EQ(scan->TotalCount, 2);
  EXPECT_EQ(scan->SuccessCount, 2);
}

// Apps poll the running list to learn when a library is done: from the
// scan's start until its data check ends, the library always shows a task.
// The scan is read before the check, so the check must already be listed
// whenever the scan reads as done.
TEST_F(LibraryTaskTest, TheLibraryShowsATaskFromItsScanUntilItsDataCheckEnds) {
  File("a.mkv");
  const auto checkListed = [&] { return DataCheckManager()->ListNeedCheckTask(guid_).has_value(); };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto wg = std::make_shared<syncx::WaitGroup>();
    wg->Add(1);
    task_manager::MdbScopedTaskData data;
    data.ScrapDirList = {lib_};
    ASSERT_TRUE(ScanTaskManager()->CreateTask(guid_, data, wg).has_value());
    bool idleBeforeCheck = false;
    while (!wg->WaitFor(0ms)) {
      const bool scanRunning = ScanTaskManager()->IsRunning(guid_);
      if (!scanRunning && !checkListed()) idleBeforeCheck = true;
    }
    EXPECT_FALSE(idleBeforeCheck);
    ScanTaskManager()->ListTasks();
    DataCheckManager()->ListTasks();
  }
}

TEST_F(LibraryTaskTest, DataCheckAfterAScanRemovesWhatIsGoneAndARescanAddsNothing) {
  const std::string a = File("a.mkv");
  const std::string b = File("sub/b.mkv");
  ScanToEnd();
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b}));

  fs::remove(b);
  ScanToEnd();
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{a}));
  EXPECT_EQ(made_, 2);
  EXPECT_EQ(unchanged_, 1);  // a.mkv was known: nothing new was made
}

TEST_F(LibraryTaskTest, AFolderThatCannotBeReadKeepsItsMedia) {
  const std::string other = (root_ / "unmounted" / "Movies").string();
  Library({lib_, other});
  const std::string a = File("a.mkv");
  ScanToEnd();
  AddItem({.Guid = "far", .Type = itemtype::Video}, guid_);
  Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('m-far', 'far', ?, 1)",
       {Value(other + "/far.mkv")});
  AddItem({.Guid = "gone", .Type = itemtype::Video}, guid_);
  Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('m-gone', 'gone', ?, 1)",
       {Value(lib_ + "/gone.mkv")});

  ScanToEnd();
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, other + "/far.mkv"}));
}

// The library folder swapped for a link to an empty folder while the data
// check runs (someone who may rename above the library, or a volume going
// away): the check looks through the folder it opened at its start, so no
// file looks gone. Swapped just before each look and back just after, the
// file that really is gone still goes; swapped from the check's start, the
// folder is not where the library was saved and keeps everything.
TEST_F(LibraryTaskTest, TheLibraryFolderSwappedForALinkDuringTheDataCheckLosesNoRow) {
  const std::string a = File("a.mkv");
  const std::string b = File("sub/b.mkv");
  const std::string c = File("sub/deeper/c.mkv");
  ScanToEnd();  // catalogues the files and pins the folder where it is
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  testsupport::LinkSwap swap(lib_, empty);
  const struct {
    const char* when;
    bool fromStart;
  } cases[] = {{"from the check's start", true}, {"around each look", false}};
  const std::string gone = lib_ + "/gone.mkv";
  Row(gone);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.when);
    std::set<std::string> looked;
    if (k.fromStart) {
      swap.Swap();
    } else {
      beforeLook_ = [&](const std::string& path) {
        looked.insert(path);
        swap.Swap();
      };
      afterLook_ = [&](const std::string&) { swap.PutBack(); };
    }
    CheckToEnd();
    beforeLook_ = afterLook_ = nullptr;
    swap.PutBack();
    if (k.fromStart) {
      EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b, c, gone}));
    } else {
      EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b, c}));
      EXPECT_EQ(looked, (std::set<std::string>{a, b, c, gone}));
    }
  }
}

// A library folder replaced by a fresh copy of itself at each look of the
// data check (a restore, a sync tool renaming a new folder over the old), the
// old one emptied: the look through the folder opened at the start finds
// nothing, the look by the path finds the file, so nothing that stands is
// judged gone: no media row, external subtitle row or removed-path record.
// What neither look finds still goes.
TEST_F(LibraryTaskTest, TheLibraryFolderReplacedByACopyDuringTheDataCheckLosesNothingThatStands) {
  const std::string a = File("a.mkv");
  const std::string b = File("sub/b.mkv");
  ScanToEnd();
  const std::string gone = lib_ + "/sub/gone.mkv";
  Row(gone);
  const std::string mediaA = storage::GetItemMediaByPath(a, guid_)->Guid;
  const std::string subtitle = File("a.en.srt");
  const std::string goneSubtitle = lib_ + "/a.fr.srt";
  for (const auto& [stream, file] : {std::pair{"s-kept", subtitle}, std::pair{"s-gone", goneSubtitle}})
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, filepath, is_external) "
        "VALUES (?, ?, 'subtitle', 'srt', ?, 1)",
        {Value(stream), Value(mediaA), Value(file)});
  const std::string removed = File("sub/removed.mkv");
  const std::string removedGone = lib_ + "/sub/removed-gone.mkv";
  ASSERT_TRUE(storage::CreateMediaDelete(guid_, removed).has_value());
  ASSERT_TRUE(storage::CreateMediaDelete(guid_, removedGone).has_value());

  int copies = 0;
  std::set<std::string> looked;
  beforeLook_ = [&](const std::string& path) {
    looked.insert(path);
    const fs::path old = root_ / ("old-" + std::to_string(++copies));
    fs::rename(lib_, old);
    fs::copy(old, lib_, fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(old)) fs::remove_all(entry.path());
  };
  CheckToEnd();
  beforeLook_ = nullptr;

  EXPECT_EQ(looked, (std::set<std::string>{a, b, gone, subtitle, goneSubtitle, removed, removedGone}));
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b}));
  std::set<std::string> streams;
  for (const auto& row : Query("SELECT guid FROM media_stream WHERE media_guid = ?", {Value(mediaA)}).rows)
    streams.insert(db::AsText(row.front()));
  EXPECT_EQ(streams, (std::set<std::string>{"s-kept"}));
  std::set<std::string> records;
  for (const auto& record : storage::ListAllDeleteByMdbGuid(guid_)) records.insert(record.MediaPath);
  EXPECT_EQ(records, (std::set<std::string>{removed}));
}

// A library folder whose storage cannot be reached when a scan runs: its
// volume not mounted (by the device of its mount point, which a fake device
// reader plays here), or the folder empty while the catalogue holds files
// below it. The scan walks nothing there and the data check deletes no row:
// it lists the missing files for the user. Once the storage is back, a scan
// finds the same items with their marks, and the earlier list confirmed then
// deletes nothing, since its files are there again.
TEST_F(LibraryTaskTest, ALibraryFolderWhoseStorageCannotBeReachedLosesNoRow) {
  const struct {
    const char* name;
    bool volume;        // on a volume of its own (else emptied in place)
    const char* below;  // the library folder below the volume's top
  } cases[] = {{"a volume not mounted, a stray entry in its empty mount point", true, ""},
               {"a volume not mounted, the library below its top", true, "Films"},
               {"an emptied library folder", false, ""}};
  int round = 0;
  const auto itemAt = [this](const std::string& path) {
    const auto media = storage::GetItemMediaByPath(path, guid_);
    return media ? media->ItemGuid : "no row at " + path;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path top = root_ / ("usb-" + std::to_string(++round));
    lib_ = (top / k.below).string();
    fs::create_directories(lib_);
    const std::string topReal = fs::canonical(top).string();
    bool mounted = true;
    util::File::Options options;
    options.deviceId = [&](const std::string& path) -> std::uint64_t {
      if (k.volume && mounted && util::IsSubdirectoryOf(path, topReal)) return 0xfeed;
      return util::CheckDev(path);
    };
    util::File files(std::move(options));
    const auto bound = util::BindFile(files);
    Library({lib_});
    const std::string a = File("a.mkv");
    const std::string b = File("sub/b.mkv");
    // Pins the folder, and its mount point as first met holding entries.
    ScanToEnd();
    const std::string itemA = itemAt(a);
    const std::string itemB = itemAt(b);
    ASSERT_TRUE(ItemExists(itemA) && ItemExists(itemB));
    for (const auto& item : {itemA, itemB}) {
      Exec("INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES ('u1', ?, 'Video')", {Value(item)});
      Exec("INSERT INTO item_user_play (item_guid, user_guid, ts, update_time) VALUES (?, 'u1', 1234, 1)",
           {Value(item)});
    }
    const auto marks = [&] {
      return Query("SELECT item_guid FROM item_user_favorite UNION ALL SELECT item_guid FROM item_user_play")
          .rows.size();
    };
    const std::size_t events = Events().size();
    const int made = made_;

    // Gone: the volume's files leave with it, its mount point stays.
    const fs::path away = root_ / "away";
    const fs::path moved = k.volume ? top : fs::path(lib_);
    fs::rename(moved, away);
    fs::create_directories(moved);
    mounted = false;
    if (k.volume && std::string(k.below).empty()) std::ofstream(moved / "stray.txt") << "x";
    ScanToEnd();
    EXPECT_EQ(Events().size(), events) << "nothing of the folder was walked";
    EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b}));
    const auto check = DataCheckManager()->GetTask(guid_);
    ASSERT_TRUE(check.has_value()) << "a check waiting for the user stays listed";
    EXPECT_TRUE(check->NeedUserCheck);
    const auto listed = DataCheckManager()->ListNeedCheckTask(guid_);
    ASSERT_TRUE(listed.has_value());
    std::set<std::string> listedPaths;
    for (const auto& entry : *listed) listedPaths.insert(entry.value("path", ""));
    EXPECT_EQ(listedPaths, (std::set<std::string>{a, b}));

    // Back.
    fs::remove_all(moved);
    fs::rename(away, moved);
    mounted = true;
    ScanToEnd();
    EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b}));
    EXPECT_EQ(made_, made) << "no file came back as a new item";
    EXPECT_EQ(itemAt(a), itemA);
    EXPECT_EQ(itemAt(b), itemB);
    EXPECT_EQ(marks(), 4u);
    ASSERT_FALSE(DataCheckManager()->GetTask(guid_).has_value()) << "nothing waits for the user";

    // The earlier list confirmed now.
    task_manager::MdbScopedTaskData confirmed;
    confirmed.MapNeedCheckList = *listed;
    ASSERT_TRUE(DeleteUselessTaskManager()->CreateTask(guid_, std::move(confirmed), nullptr).has_value());
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto removal = DeleteUselessTaskManager()->GetTask(guid_);
      return removal && removal->Status == taskstatus::Succeeded;
    })) << "the confirmed removal ends";
    DeleteUselessTaskManager()->ListTasks();
    EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b}));
    EXPECT_TRUE(ItemExists(itemA));
    EXPECT_TRUE(ItemExists(itemB));
    EXPECT_EQ(marks(), 4u);

    // The next case starts from an empty catalogue.
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM item_user_favorite");
    Exec("DELETE FROM item_user_play");
  }
}

// A library folder none of whose catalogued files is found is storage that
// cannot be reached, whatever it holds now: nothing in it, a stray entry,
// "lost+found" (the folder here is no mount point, so it is walked), or
// other videos that the scan catalogues first. None of its rows is deleted
// and its missing files are listed; its subtitle rows and removed-path
// records stay. Each catalogued file counts for the nearest folder of the
// library that holds it; files missing while others of their folder stand
// go. A check of a chosen folder judges the library folder that holds it.
TEST_F(LibraryTaskTest, AFolderNoneOfWhoseFilesIsFoundLosesNoRow) {
  const struct {
    const char* name;
    std::vector<std::string> folders;  // the library's, below the case's own folder
    std::vector<std::string> files;    // catalogued by a first scan
    std::vector<std::string> removed;
    std::vector<std::string> added;     // then ("x/" a folder; a video is catalogued by the scan)
    std::vector<std::string> chosen{};  // the folders the second scan chooses (none: the library)
    std::set<std::string> deleted{};    // rows gone after it
    std::set<std::string> listed{};     // listed for the user
    bool recordKept = false;            // the removed-path record in the first file's folder
  } cases[] = {
      {"every file missing, nothing left",
       {"lib"},
       {"lib/a.mkv", "lib/s/b.mkv"},
       {"lib/a.mkv", "lib/s"},
       {},
       {},
       {},
       {"lib/a.mkv", "lib/s/b.mkv"},
       true},
      {"every file missing, a stray entry",
       {"lib"},
       {"lib/a.mkv", "lib/s/b.mkv"},
       {"lib/a.mkv", "lib/s"},
       {"lib/README.txt"},
       {},
       {},
       {"lib/a.mkv", "lib/s/b.mkv"},
       true},
      {"every file missing, lost+found",
       {"lib"},
       {"lib/a.mkv", "lib/s/b.mkv"},
       {"lib/a.mkv", "lib/s"},
       {"lib/lost+found/"},
       {},
       {},
       {"lib/a.mkv", "lib/s/b.mkv"},
       true},
      {"every file missing, other videos",
       {"lib"},
       {"lib/a.mkv", "lib/s/b.mkv"},
       {"lib/a.mkv", "lib/s"},
       {"lib/other.mkv", "lib/t/other2.mkv"},
       {},
       {},
       {"lib/a.mkv", "lib/s/b.mkv"},
       true},
      {"some missing while others stand",
       {"lib"},
       {"lib/a.mkv", "lib/s/b.mkv", "lib/s/c.mkv"},
       {"lib/s/b.mkv", "lib/s/c.mkv"},
       {},
       {},
       {"lib/s/b.mkv", "lib/s/c.mkv"},
       {},
       false},
      {"nested: the inner folder's files all missing",
       {"lib", "lib/in"},
       {"lib/a.mkv", "lib/b.mkv", "lib/in/c.mkv", "lib/in/d.mkv"},
       {"lib/b.mkv", "lib/in/c.mkv", "lib/in/d.mkv"},
       {"lib/in/README.txt"},
       {},
       {"lib/b.mkv"},
       {"lib/in/c.mkv", "lib/in/d.mkv"},
       false},
      {"nested: the outer folder's own files all missing",
       {"lib", "lib/in"},
       {"lib/a.mkv", "lib/in/c.mkv", "lib/in/d.mkv"},
       {"lib/a.mkv", "lib/in/d.mkv"},
       {},
       {},
       {"lib/in/d.mkv"},
       {"lib/a.mkv"},
       true},
      {"two folders, one's files all missing",
       {"A", "B"},
       {"A/a.mkv", "A/b.mkv", "B/c.mkv", "B/d.mkv"},
       {"A/b.mkv", "B/c.mkv", "B/d.mkv"},
       {"B/README.txt"},
       {},
       {"A/b.mkv"},
       {"B/c.mkv", "B/d.mkv"},
       false},
      {"a chosen folder whose files are all missing, others of its library folder standing",
       {"lib"},
       {"lib/a.mkv", "lib/s/b.mkv", "lib/s/c.mkv"},
       {"lib/s/b.mkv", "lib/s/c.mkv"},
       {},
       {"lib/s"},
       {"lib/s/b.mkv", "lib/s/c.mkv"},
       {},
       false},
      {"a chosen folder, every file of its library folder missing",
       {"lib"},
       {"lib/a.mkv", "lib/s/b.mkv", "lib/s/c.mkv"},
       {"lib/a.mkv", "lib/s/b.mkv", "lib/s/c.mkv"},
       {"lib/README.txt"},
       {"lib/s"},
       {},
       {"lib/s/b.mkv", "lib/s/c.mkv"},
       true},
  };
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path top = root_ / ("reach-" + std::to_string(++round));
    const auto at = [&top](const std::string& rel) { return (top / rel).string(); };
    std::vector<std::string> folders;
    for (const auto& f : k.folders) folders.push_back(at(f));
    lib_ = top.string();
    Library(folders);
    for (const auto& f : k.files) File(f);
    ScanToEnd(nullptr, folders);
    // The first file's subtitle beside it, and a removed-path record in its
    // folder whose file is gone.
    const std::string first = at(k.files.front());
    const std::string subtitle = first.substr(0, first.size() - 4) + ".en.srt";
    std::ofstream(subtitle) << "1";
    const auto media = storage::GetItemMediaByPath(first, guid_);
    ASSERT_TRUE(media.has_value());
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, filepath, is_external) "
        "VALUES (?, ?, 'subtitle', 'srt', ?, 1)",
        {Value("s-" + std::to_string(round)), Value(media->Guid), Value(subtitle)});
    const std::string record = (fs::path(first).parent_path() / "removed.mkv").string();
    ASSERT_TRUE(storage::CreateMediaDelete(guid_, record).has_value());

    for (const auto& rel : k.removed) {
      fs::remove_all(at(rel));
      if (at(rel) == first) fs::remove(subtitle);
    }
    std::set<std::string> rows;
    for (const auto& f : k.files) rows.insert(at(f));
    for (const auto& rel : k.added) {
      if (rel.ends_with('/')) {
        fs::create_directories(at(rel));
      } else {
        File(rel);
        if (rel.ends_with(".mkv")) rows.insert(at(rel));
      }
    }
    for (const auto& rel : k.deleted) rows.erase(at(rel));
    std::vector<std::string> chosen;
    for (const auto& c : k.chosen) chosen.push_back(at(c));
    if (chosen.empty()) {
      ScanToEnd(nullptr, folders);
    } else {
      ScanToEnd(model::Json{{"scan_type", 1}}, chosen);
    }

    EXPECT_EQ(MediaPaths(), rows);
    std::set<std::string> listed;
    if (const auto list = DataCheckManager()->ListNeedCheckTask(guid_))
      for (const auto& entry : *list) listed.insert(entry.value("path", ""));
    std::set<std::string> wanted;
    for (const auto& rel : k.listed) wanted.insert(at(rel));
    EXPECT_EQ(listed, wanted);
    // What lies in a folder that cannot be reached is not judged gone.
    EXPECT_EQ(Query("SELECT guid FROM media_stream WHERE media_guid = ?", {Value(media->Guid)}).rows.size(),
              rows.contains(first) ? 1u : 0u);
    std::set<std::string> records;
    for (const auto& r : storage::ListAllDeleteByMdbGuid(guid_)) records.insert(r.MediaPath);
    EXPECT_EQ(records.contains(record), k.recordKept);

    // The next case starts from an empty catalogue.
    if (DataCheckManager()->GetTask(guid_)) {
      ASSERT_TRUE(DataCheckManager()->StopTask(guid_).has_value());
    }
    DataCheckManager()->ListTasks();
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM media_stream");
    for (const auto& r : storage::ListAllDeleteByMdbGuid(guid_))
      ASSERT_TRUE(storage::DelMediaDeleteByPath(guid_, r.MediaPath).has_value());
  }
}

// The mount point kept with a library folder's pin (its volume's, played by
// a fake device reader) is replaced by a save, or taken when a folder pinned
// without one is first met, only once a catalogued file of the folder is
// found below it (or none is catalogued there): a save while the volume is
// gone and a stray file lies in its mount point keeps it (and says why), so
// the next scan deletes nothing; files moved off the volume to the same path
// on another are saved and scanned as usual; a folder pinned before mount
// points were kept, first met with its volume gone, records none.
TEST_F(LibraryTaskTest, AMountPointIsReplacedOnlyOnceTheFolderHoldsItsFiles) {
  const fs::path log = root_ / "mount-points.log";
  ASSERT_TRUE(zlog::Logger::Default().Open(log.string(), zlog::RotationOptions{.maxBytes = 0}));
  // Later tests of this binary read the process log on standard error.
  struct BackToStandardError {
    ~BackToStandardError() { zlog::Logger::Default().UseStandardError(); }
  } restore;
  const auto logged = [&log](const std::string& text) {
    std::ifstream in(log);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  };
  enum class Gone : std::uint8_t { SavedWithAStrayFile, FilesMovedOffThenSaved, OldPinFirstMet };
  const struct {
    const char* name;
    Gone gone;
  } cases[] = {{"a save while the volume is gone, a stray file in its mount point", Gone::SavedWithAStrayFile},
               {"the files moved off the volume to the same path, then a save", Gone::FilesMovedOffThenSaved},
               {"a folder pinned before mount points were kept, first met with its volume gone", Gone::OldPinFirstMet}};
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path volume = root_ / ("mount-" + std::to_string(++round)) / "volume";
    lib_ = volume.string();
    fs::create_directories(volume);
    const std::string real = fs::canonical(volume).string();
    bool mounted = true;
    util::File::Options options;
    options.deviceId = [&](const std::string& path) -> std::uint64_t {
      if (mounted && util::IsSubdirectoryOf(path, real)) return 0xfeed;
      return util::CheckDev(path);
    };
    util::File files(std::move(options));
    const auto bound = util::BindFile(files);
    const auto mountPoint = [&] {
      const auto row = storage::GetSysMetadata("library_real_path:" + guid_);
      if (!row) return std::string("no pin");
      const auto pin = nlohmann::json::parse(row->Value).value(lib_, nlohmann::json());
      return pin.is_object() ? pin.value("mount", "") : "";
    };
    Library({lib_});
    const std::string a = File("a.mkv");
    const std::string b = File("s/b.mkv");
    ASSERT_TRUE(setting::PinLibraryFolders(guid_, {lib_}));
    ScanToEnd();
    ASSERT_EQ(MediaPaths(), (std::set<std::string>{a, b}));
    EXPECT_EQ(mountPoint(), real);
    if (k.gone == Gone::OldPinFirstMet) {
      // Pinned by its real path alone.
      setting::ForgetLibraryFolders(guid_);
      ASSERT_TRUE(storage::SaveSysMetadata(
          {.Key = "library_real_path:" + guid_, .Value = nlohmann::json{{lib_, real}}.dump(), .Private = 1}));
    }

    // The volume gone: its mount point a plain folder.
    const fs::path away = volume.parent_path() / "away";
    fs::rename(volume, away);
    fs::create_directories(volume);
    mounted = false;
    const std::size_t events = Events().size();
    if (k.gone == Gone::FilesMovedOffThenSaved) {
      fs::copy(away, volume, fs::copy_options::recursive);
      ASSERT_TRUE(setting::PinLibraryFolders(guid_, {lib_}));
      EXPECT_NE(mountPoint(), real) << "replaced: the folder holds its files";
      EXPECT_FALSE(mountPoint().empty());
      ScanToEnd();
      EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b}));
      std::set<std::string> walked;
      for (std::size_t i = events; i < Events().size(); ++i) walked.insert(Events()[i].first);
      EXPECT_EQ(walked, (std::set<std::string>{a, b}));
      EXPECT_FALSE(DataCheckManager()->GetTask(guid_).has_value()) << "nothing waits for the user";
      Exec("DELETE FROM item_media");
      continue;
    }
    std::ofstream(volume / "README.txt") << "x";
    if (k.gone == Gone::SavedWithAStrayFile) {
      ASSERT_TRUE(setting::PinLibraryFolders(guid_, {lib_}));
      EXPECT_EQ(mountPoint(), real) << "kept";
      EXPECT_TRUE(logged(lib_ + ": none of the files catalogued below it is found there, so the mount point " + real +
                         " stays"));
    }
    ScanToEnd();
    if (k.gone == Gone::OldPinFirstMet) {
      EXPECT_EQ(mountPoint(), "") << "nothing recorded";
      EXPECT_TRUE(logged(lib_ + ": none of the files catalogued below it is found there, so no mount point is "
                                "recorded yet"));
    }
    EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b})) << "nothing deleted";
    std::set<std::string> listed;
    if (const auto list = DataCheckManager()->ListNeedCheckTask(guid_))
      for (const auto& entry : *list) listed.insert(entry.value("path", ""));
    EXPECT_EQ(listed, (std::set<std::string>{a, b}));

    // Back: scanned as usual, and a folder met without a mount point takes it.
    fs::remove_all(volume);
    fs::rename(away, volume);
    mounted = true;
    ASSERT_TRUE(DataCheckManager()->StopTask(guid_).has_value());
    DataCheckManager()->ListTasks();
    ScanToEnd();
    EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, b}));
    EXPECT_EQ(mountPoint(), real);
    Exec("DELETE FROM item_media");
  }
}

// What a look that fails tells: a name on the way that is no folder (a
// folder replaced by a file) or a link to nothing means the file is gone; a
// loop of links tells nothing, and the row stays.
TEST_F(LibraryTaskTest, ALookThatFailsDeletesOnlyWhatIsSurelyGone) {
  const std::string kept = File("a.mkv");
  ScanToEnd();
  File("was-a-folder");
  fs::create_symlink(lib_ + "/loop", lib_ + "/loop");
  fs::create_symlink(lib_ + "/nowhere.mkv", lib_ + "/dangling.mkv");
  const struct {
    std::string path;
    bool stays;
  } rows[] = {{lib_ + "/was-a-folder/b.mkv", false},
              {lib_ + "/dangling.mkv", false},
              {lib_ + "/loop/c.mkv", true},
              {kept, true}};
  std::set<std::string> staying;
  for (const auto& r : rows) {
    if (r.path != kept) Row(r.path);
    if (r.stays) staying.insert(r.path);
  }
  CheckToEnd();
  EXPECT_EQ(MediaPaths(), staying);
}

// A file judged gone whose rename reaches the catalogue after the look and
// before the row is deleted: the row follows the file and the title keeps
// its item and thumbnails. A row that is still where it was judged gone goes
// with its thumbnails.
TEST_F(LibraryTaskTest, ARowMovedBetweenItsLookAndItsDeleteKeepsItsItem) {
  File("keep.mkv");
  ScanToEnd();
  const std::string from = File("Films/old.mkv");
  const std::string to = lib_ + "/Films/new.mkv";
  const std::string item = Row(from, "moved");
  const std::string goneItem = Row(lib_ + "/Films/gone.mkv", "gone");
  beforeLook_ = [&](const std::string& path) {
    if (path == from) fs::rename(from, to);
  };
  afterLook_ = [&](const std::string& path) {
    if (path == from) removal::changeFileDir(from, to);
  };
  CheckToEnd();
  beforeLook_ = afterLook_ = nullptr;
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{lib_ + "/keep.mkv", to}));
  EXPECT_TRUE(ItemExists(item));
  EXPECT_TRUE(fs::exists(Thumbs("moved") / "1.webp"));
  EXPECT_FALSE(ItemExists(goneItem));
  EXPECT_FALSE(fs::exists(Thumbs("gone")));
}

TEST_F(LibraryTaskTest, CheckOfChosenFoldersOrOfTheWholeLibrary) {
  const std::string a = File("A/a.mkv");
  const std::string b = File("B/b.mkv");
  ScanToEnd();
  // Outside every folder of the library (a removed folder): deleted although the file exists.
  const std::string outside = (root_ / "elsewhere" / "c.mkv").string();
  fs::create_directories(fs::path(outside).parent_path());
  std::ofstream(outside) << "x";
  AddItem({.Guid = "out", .Type = itemtype::Video}, guid_);
  Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('m-out', 'out', ?, 1)", {Value(outside)});
  fs::remove(b);

  // Chosen folders: only A is checked, so B's missing file and the file outside stay.
  ScanToEnd(model::Json{{"scan_type", 1}}, {lib_ + "/A"});
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, lib_ + "/B/b.mkv", outside}));

  ScanToEnd();
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{a}));
}

// A file gone from a cloud-drive mount is listed for the user, never removed
// on a guess: confirming removes exactly the listed file (a row that a rename
// on the drive took elsewhere since stays with its file), dismissing removes
// nothing, and either way the data check leaves the list.
TEST_F(LibraryTaskTest, AFileMissingOnACloudDriveWaitsForTheUser) {
  const fs::path drive = PlatformRoot() / "vol02" / "1000-0-drive" / "Movies";
  fs::create_directories(drive);
  const std::string local = File("a.mkv");
  const std::string gone = (drive / "gone.mkv").string();
  Library({lib_, drive.string()});
  const std::string renamed = (drive / "renamed.mkv").string();
  const struct {
    const char* name;
    bool confirm;
    bool renamedFirst;  // on the drive, once listed
  } answers[] = {{"confirmed", true, false}, {"confirmed after a rename", true, true}, {"dismissed", false, false}};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.name);
    AddItem({.Guid = "cloud", .Type = itemtype::Video}, guid_);
    Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES ('m-cloud', 'cloud', ?, ?, 1)",
         {Value(gone), Value(drive.string())});

    ScanToEnd();
    const auto check = DataCheckManager()->GetTask(guid_);
    ASSERT_TRUE(check.has_value()) << "a check waiting for the user stays listed";
    EXPECT_TRUE(check->NeedUserCheck);
    EXPECT_EQ(MediaPaths(), (std::set<std::string>{local, gone}));
    const auto listed = DataCheckManager()->ListNeedCheckTask(guid_);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().value("media_guid", ""), "m-cloud");
    EXPECT_EQ(listed->front().value("guid", ""), "cloud");
    EXPECT_EQ(listed->front().value("path", ""), gone);

    if (answer.confirm) {
      {
        auto busy = keylock::New("del_medias_by_task_" + guid_);
        busy.Lock();
        EXPECT_EQ(DataCheckManager()->DelMediasByTask("u", guid_).error(), Error(zelkerror::TaskDuplicate));
      }
      const bool rename = answer.renamedFirst;
      if (rename) {
        std::ofstream(renamed) << "x";
        removal::changeFileDir(gone, renamed);
      }
      ASSERT_TRUE(DataCheckManager()->DelMediasByTask("u", guid_).has_value());
      EXPECT_TRUE(testsupport::Eventually([&] {
        auto removal = DeleteUselessTaskManager()->GetTask(guid_);
        return removal && removal->Status == taskstatus::Succeeded;
      }));
      EXPECT_EQ(MediaPaths(), rename ? (std::set<std::string>{local, renamed}) : (std::set<std::string>{local}));
      EXPECT_EQ(Query("SELECT guid FROM item WHERE guid = 'cloud'").rows.size(), rename ? 1u : 0u);
      DeleteUselessTaskManager()->ListTasks();
      if (rename) {
        // Gone again, for the next case.
        fs::remove(renamed);
        ASSERT_TRUE(removal::DoDelMedia({.Guid = "m-cloud"}).has_value());
      }
    } else {
      ASSERT_TRUE(DataCheckManager()->StopTask(guid_).has_value());
      EXPECT_EQ(MediaPaths(), (std::set<std::string>{local, gone}));
    }
    EXPECT_EQ(DataCheckManager()->ListNeedCheckTask(guid_).error().Code(), -6);
  }
}

// A stopped scan starts no data check, even when its events end after the
// stop: its walk may have seen only part of the library, and whoever stopped
// it (a user, or a global scan past its time) stopped what it would start.
TEST_F(LibraryTaskTest, AStoppedScanStartsNoDataCheck) {
  File("a.mkv");
  File("b.mkv");
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  auto wg = std::make_shared<syncx::WaitGroup>();
  wg->Add(1);
  task_manager::MdbScopedTaskData data;
  data.ScrapDirList = {lib_};
  ASSERT_TRUE(ScanTaskManager()->CreateTask(guid_, data, wg).has_value());
  ASSERT_TRUE(testsupport::Eventually([&] { return Events().size() == 2; }));
  ASSERT_TRUE(ScanTaskManager()->StopTask(guid_).has_value());
  EXPECT_TRUE(wg->WaitFor(0ms));
  ReleaseHeld();  // the events call back now, on this thread
  EXPECT_EQ(DataCheckManager()->GetTask(guid_).error().Code(), zelkerror::NotFound.Code);
  EXPECT_TRUE(wg->WaitFor(0ms));
}

// A data check waiting for the user's decision never blocks the library's
// next scan, whose data check takes its place with a fresh list.
TEST_F(LibraryTaskTest, AScanRunsWhileADataCheckWaitsForTheUser) {
  const fs::path drive = PlatformRoot() / "vol02" / "1000-0-drive" / "Shows";
  fs::create_directories(drive);
  const std::string local = File("a.mkv");
  Library({lib_, drive.string()});
  AddItem({.Guid = "cloud", .Type = itemtype::Video}, guid_);
  Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES ('m-cloud', 'cloud', ?, ?, 1)",
       {Value((drive / "gone.mkv").string()), Value(drive.string())});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto wg = std::make_shared<syncx::WaitGroup>();
    wg->Add(1);
    task_manager::MdbScopedTaskData data;
    data.ScrapDirList = {lib_};
    ASSERT_TRUE(ScanTaskManager()->CreateTask(guid_, data, wg).has_value());  // nobody read the lists
    ASSERT_TRUE(wg->WaitFor(10s));
    ASSERT_TRUE(DataCheckManager()->GetTask(guid_)->NeedUserCheck);
    ASSERT_EQ(DataCheckManager()->ListNeedCheckTask(guid_)->size(), 1u);
  }
  EXPECT_EQ(DataCheckManager()->ListTasks().size(), 1u);  // still listed for the user
  ASSERT_TRUE(DataCheckManager()->StopTask(guid_).has_value());
}

// Hidden files and folders below the library (left by other systems' file
// sharing) are neither scanned nor kept: one catalogued before goes with the
// next data check. The library's own path may hold a dot.
TEST_F(LibraryTaskTest, HiddenFilesAreNotScannedAndGoWithTheDataCheck) {
  lib_ = (root_ / ".media" / "Films").string();
  Library({lib_});
  const std::string a = File("a.mkv");
  const std::string d = File("x.y/d.mkv");
  const std::string hidden = File("._a.mkv");
  File(".b.mkv");
  File(".hide/c.mkv");
  File("x.y/.h/e.mkv");
  AddItem({.Guid = "dot", .Type = itemtype::Video}, guid_);
  Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES ('m-dot', 'dot', ?, ?, 1)",
       {Value(hidden), Value(lib_)});

  ScanToEnd();
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, std::string>>{{a, "CREATED"}, {d, "CREATED"}}));
  EXPECT_EQ(MediaPaths(), (std::set<std::string>{a, d}));
  EXPECT_EQ(Query("SELECT guid FROM item WHERE guid = 'dot'").rows.size(), 0u);
}

TEST_F(LibraryTaskTest, ConfirmingWithoutADataCheckIsNotFound) {
  EXPECT_EQ(DataCheckManager()->ListNeedCheckTask(guid_).error().Code(), -6);
  EXPECT_EQ(DataCheckManager()->DelMediasByTask("u", guid_).error().Code(), -6);
}

// The managers are filed in their owner's registry and reached by the
// package functions only while their owner lives: its end stops their tasks
// (releasing the creators), takes them out of the registry, and what a scan
// still has out calls back into nothing that went.
TEST_F(LibraryTaskTest, TheManagersLiveAsLongAsTheirOwner) {
  File("a.mkv");
  task_manager::GlobalManager registry;
  auto wg = std::make_shared<syncx::WaitGroup>();
  wg->Add(1);
  {
    BoundLibraryTasks owner(Options{.sink =
                                        [this](model::FNotifyMsg msg, bool) {
                                          std::lock_guard lock(mu_);
                                          held_.push_back(std::move(msg));
                                          return true;
                                        },
                                    .blackList = {},
                                    .timings = {.afterWalk = 1ms}},
                            &registry);
    EXPECT_EQ(ScanTaskManager(), &owner.Get().Scans());
    task_manager::MdbScopedTaskData data;
    data.ScrapDirList = {lib_};
    ASSERT_TRUE(ScanTaskManager()->CreateTask(guid_, data, wg).has_value());
    ASSERT_TRUE(testsupport::Eventually([&] {
      std::lock_guard lock(mu_);
      return held_.size() == 1;
    }));
    EXPECT_TRUE(registry.GetTask(tasktype::TaskItemScrap, guid_).has_value());
  }
  EXPECT_TRUE(wg->WaitFor(10s));
  for (const auto& type : {tasktype::TaskItemScrap, tasktype::TaskFileExistCheck, tasktype::TaskRemoveUseless})
    EXPECT_EQ(registry.GetTaskDetailList(type, guid_, 1, 10).error().Code(), zelkerror::NotFound.Code) << type.Name();
  EXPECT_EQ(ScanTaskManager(), &tasks_->Get().Scans());  // the fixture's again
  ReleaseHeld();
  EXPECT_FALSE(DataCheckManager()->GetTask(guid_).has_value());

  // Without any bound, every task is refused.
  tasks_.reset();
  EXPECT_EQ(CreateScanTask(guid_, std::nullopt, nullptr).error().Code(), zelkerror::InternalError.Code);
  EXPECT_EQ(ScanTaskManager(), nullptr);
  EXPECT_EQ(DataCheckManager(), nullptr);
  EXPECT_EQ(DeleteUselessTaskManager(), nullptr);
}

}  // namespace
}  // namespace zelk::library_task
