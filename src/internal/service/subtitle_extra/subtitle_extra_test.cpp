#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/pkg/mediasrv/upstream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/service/removal/removal.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace zelk::subtitle_extra {
namespace {

namespace fs = std::filesystem;
using db::Value;

// Builds the catalogue, the media service connection and the manager for one test, and offers
// helpers to add rows and read back the results.
class SubtitleExtraTest : public ::testing::Test, public storage::testing::CatalogueRows {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  static void SetUpTestSuite() {
    // The progress list is what successive queries of one extraction are told: the first pass
    // after submission leaves it running, the second completes it.
    standin_ = new zelk::testing::Standin(nlohmann::json{{"mediasrv", {{"progress", {50, 100}}}}});
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    root_ = std::make_unique<zelk::testsupport::TempDir>();
    // Inside the stand-in's root, where its media service writes the files.
    const std::string base = standin_->Root() + "/t" + std::to_string(++tests_);
    meta_ = base + "/meta";
    lib_ = base + "/lib";
    // The relay reads the endpoint, so it goes first and is built again last.
    mediaRelay_.reset();
    endpoint_.reset();
    endpoint_.emplace(mediasrv::EndpointSettings{.streamSocket = standin_->Root() + "/var/run/mediasrv.socket"});
    mediaRelay_.emplace();
    OpenCatalogue(root_->Path(), {.extraSubtitleMaxFilesize = 1 << 30});
    AddLibrary("lib", lib_);
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = meta_}));
    standin_->SetFaults(nlohmann::json::object());
    // Marks the end of the earlier tests' journal; Since starts reading here.
    seen_ = standin_->Journal().size();
    // Passes are driven by the tests.
    manager_ = std::make_unique<SubtitleExtraTaskManager>(Options{.poll = std::chrono::hours(1)});
  }
  void TearDown() override {
    // The media service forgets this test's extractions.
    (void)manager_->StopAllTasks();
    // Joins the polling thread before the catalogue it may use is closed.
    manager_.reset();
    CloseCatalogue();
  }

  // A media file with an embedded ASS track at stream index 2.
  storage::ItemMedia Media(const std::string& guid) {
    const std::string path = lib_ + "/" + guid + ".mkv";
    fs::create_directories(lib_);
    // The file has to exist on disk, because ScanAll leaves out media whose path is missing. Its
    // content is not read by the manager.
    std::ofstream(path) << "video";
    Exec("INSERT INTO item_media (guid, item_guid, path, type, size) VALUES (?, ?, ?, 1, 1000)",
         {Value(guid), Value("item-" + guid), Value(path)});
    Stream(guid + "-ass", guid, "ass", 2, 0);
    return *storage::GetItemMediaByGuid(guid);
  }
  // Rows start with status 1 and ext1 0, so State gives "1,0," until an extraction is recorded.
  void Stream(const std::string& guid, const std::string& media, const std::string& codec, std::int64_t index,
              std::int64_t external) {
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, codec_name, `index`, language, is_external, status, "
        "ext1) VALUES (?, ?, 'subtitle', ?, ?, 'eng', ?, 1, 0)",
        {Value(guid), Value(media), Value(codec), Value(index), Value(external)});
  }
  Status Add(const storage::ItemMedia& media, std::int64_t priority) {
    // The request may be a local: AddTask stores a copy of it.
    SubtitleExtraReq req{.ItemMedia = media, .Priority = priority};
    return manager_->AddTask(&req);
  }
  // Journal lines of this test with member `req` equal to `command`.
  std::vector<nlohmann::json> Commands(const std::string& command) const {
    std::vector<nlohmann::json> out;
    // The journal keeps the command body as a string, so it is parsed a second time here.
    for (const auto& line : Since("req", command))
      out.push_back(nlohmann::json::parse(line["body"].get<std::string>()));
    return out;
  }
  std::vector<nlohmann::json> Since(const std::string& key, const std::string& value) const {
    std::vector<nlohmann::json> out;
    auto all = standin_->Journal();
    // A line without the key reads as an empty string and so does not match.
    for (std::size_t i = seen_; i < all.size(); ++i)
      if (all[i].value(key, "") == value) out.push_back(all[i]);
    return out;
  }
  // In the order of the hand-overs, which is how the tests see the queue order.
  std::vector<std::string> AddedFiles() const {
    std::vector<std::string> out;
    for (const auto& body : Commands("media.addSubtitleExtract")) out.push_back(body["file"]);
    return out;
  }
  std::string Path(const std::string& guid) const { return lib_ + "/" + guid + ".mkv"; }
  // "status,ext1,filepath" of a stream row.
  std::string State(const std::string& stream) {
    // Joining text with NULL gives NULL in SQL, so without ifnull a row that has no filepath would
    // lose its status and ext1 as well.
    return Text("SELECT status || ',' || ext1 || ',' || ifnull(filepath, '') FROM media_stream WHERE guid = ?",
                {Value(stream)});
  }
  // The manager's task record; a missing one fails the test instead of
  // crashing the binary.
  model::TaskInfo Task() {
    // GetTask ignores the guid, so any text would do.
    auto task = manager_->GetTask("");
    if (!task) {
      ADD_FAILURE() << "no task record: " << task.error().Text();
      return {};
    }
    return *task;
  }

  static inline zelk::testing::Standin* standin_ = nullptr;
  static inline int tests_ = 0;
  std::unique_ptr<zelk::testsupport::TempDir> root_;
  std::string meta_, lib_;
  std::size_t seen_ = 0;
  std::unique_ptr<SubtitleExtraTaskManager> manager_;
  // The media service relay of this test, built anew with its configuration.
  // Where the media service listens, bound for the transport; declared
  // before the relay that reads it.
  std::optional<mediasrv::BoundEndpoint> endpoint_;
  std::optional<mediasrv::BoundMediaRelay> mediaRelay_;
};

TEST_F(SubtitleExtraTest, QueuesOnlyEmbeddedTracksThatStillNeedAFile) {
  auto media = Media("a");
  Stream("a-srt", "a", "subrip", 3, 0);  // another codec
  Stream("a-ext", "a", "ass", 0, 1);     // a file beside the video
  Stream("a-pgs", "a", "hdmv_pgs_subtitle", 4, 0);
  // Of the four tracks, only the embedded "ass" and "hdmv_pgs_subtitle" ones should remain.
  ASSERT_TRUE(Add(media, 20).has_value());
  // One request for the media file, although it has two tracks to extract.
  EXPECT_EQ(manager_->Waiting(), 1u);
  // The file is still in guidMap_, so a second request is refused; the first one is unchanged.
  EXPECT_EQ(Add(media, 20).error(), Error(zelkerror::TaskDuplicate));
  EXPECT_EQ(manager_->AddTask(nullptr).error(), Error(zelkerror::InvalidParams));

  manager_->Run();
  const auto adds = Commands("media.addSubtitleExtract");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["customType"], "golbal_subtitle_extra");
  EXPECT_EQ(adds[0]["file"], Path("a"));
  ASSERT_EQ(adds[0]["output"].size(), 2u);
  EXPECT_EQ(adds[0]["output"][0]["index"], 2);
  EXPECT_EQ(adds[0]["output"][0]["guid"], "a-ass");
  EXPECT_EQ(adds[0]["output"][1]["guid"], "a-pgs");
  const std::string file = adds[0]["output"][0]["filename"];
  // rfind limited to position 0 finds the text only at the start, so 0 means the path begins with
  // the subtitle directory.
  EXPECT_EQ(file.rfind(meta_ + "/subtitle/", 0), 0u) << file;

  // Nothing to extract: answered success, not queued.
  Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('b', 'item-b', ?, 1)", {Value(Path("b"))});
  // The only track has a codec that is not extracted, so AddTask ends with no outputs.
  Stream("b-srt", "b", "subrip", 2, 0);
  EXPECT_TRUE(Add(*storage::GetItemMediaByGuid("b"), 20).has_value());
  EXPECT_EQ(manager_->Waiting(), 0u);
}

TEST_F(SubtitleExtraTest, TrackWithItsFileAlreadyThereIsRecordedWithoutTheMediaService) {
  auto media = Media("a");
  ASSERT_TRUE(Add(media, 20).has_value());
  manager_->Run();
  // The first round serves to learn which path the manager chooses for the track.
  const std::string file = Commands("media.addSubtitleExtract").at(0)["output"][0]["filename"];
  // Empties the batch; otherwise the second Add would be refused as a duplicate.
  ASSERT_TRUE(manager_->StopAllTasks().has_value());
  fs::create_directories(fs::path(file).parent_path());
  // Only the existence of the file counts, so any content will do.
  std::ofstream(file) << "[Script Info]";

  ASSERT_TRUE(Add(media, 20).has_value());
  EXPECT_EQ(manager_->Waiting(), 0u);
  // The row is complete although no pass has run since the second Add.
  EXPECT_EQ(State("a-ass"), "1,1," + file);
  EXPECT_EQ(Text("SELECT origin_filename FROM media_stream WHERE guid = 'a-ass'"), fs::path(file).filename().string());
}

TEST_F(SubtitleExtraTest, GreatestPriorityFirstAndAtMostTwoAtTheMediaService) {
  // The keys sort as c (-30), a (-20, added first), b (-20, added second), d (-10).
  for (auto [guid, priority] : {std::pair{"a", 20}, {"b", 20}, {"c", 30}, {"d", 10}})
    ASSERT_TRUE(Add(Media(guid), priority).has_value());
  EXPECT_EQ(Task().Status, taskstatus::Running);
  EXPECT_EQ(Task().TotalCount, 4);

  manager_->Run();  // submits c, then a (equal priorities in arrival order)
  EXPECT_EQ(AddedFiles(), (std::vector<std::string>{Path("c"), Path("a")}));
  EXPECT_EQ(manager_->Doing(), 2u);
  manager_->Run();  // both at 50 %: nothing more
  EXPECT_EQ(AddedFiles().size(), 2u);
  manager_->Run();  // both done, b and d follow
  EXPECT_EQ(AddedFiles(), (std::vector<std::string>{Path("c"), Path("a"), Path("b"), Path("d")}));
  const std::string file = Commands("media.addSubtitleExtract").at(0)["output"][0]["filename"];
  EXPECT_EQ(State("c-ass"), "1,1," + file);
  EXPECT_TRUE(fs::exists(file));
  // b has been handed over by now, but submission writes nothing to the row; only a finished
  // extraction does.
  EXPECT_EQ(State("b-ass"), "1,0,");
  for (const auto& event : Since("event", "subtitle-extract")) EXPECT_LE(event["running"], 2);

  // b and d were submitted in the third pass, so these two read 50 and 100 percent and empty the
  // batch.
  manager_->Run();
  manager_->Run();
  EXPECT_EQ(Task().Status, taskstatus::Succeeded);
  EXPECT_EQ(Task().TotalCount, 0);
  EXPECT_TRUE(manager_->ListTasks().empty());
  EXPECT_EQ(State("d-ass").substr(0, 4), "1,1,");
}

TEST_F(SubtitleExtraTest, CancelTakesAMediaFileOutWhereverItIs) {
  for (auto [guid, priority] : {std::pair{"a", 30}, {"b", 20}, {"c", 10}})
    ASSERT_TRUE(Add(Media(guid), priority).has_value());
  // Hands over a and b, the two greatest priorities, and leaves c waiting, so that both kinds of
  // cancel can be tried.
  manager_->Run();
  ASSERT_EQ(manager_->Doing(), 2u);

  ASSERT_TRUE(manager_->Cancel("c").has_value());  // waiting
  ASSERT_TRUE(manager_->Cancel("a").has_value());  // at the media service
  ASSERT_TRUE(manager_->Cancel("unknown").has_value());
  const auto cancels = Commands("media.cancelSubtitleExtract");
  // Only a was at the media service. Cancelling the waiting c or an unknown guid sends no command.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["file"], Path("a"));
  EXPECT_EQ(manager_->Waiting(), 0u);
  EXPECT_EQ(manager_->Doing(), 1u);

  manager_->Run();
  manager_->Run();
  // The place a left free stays empty: c was taken out of the queue and must not be handed over
  // later.
  EXPECT_EQ(AddedFiles(), (std::vector<std::string>{Path("a"), Path("b")}));
  // Cancelling leaves the row as it was, still without a file.
  EXPECT_EQ(State("a-ass"), "1,0,");
  EXPECT_EQ(State("b-ass").substr(0, 4), "1,1,");
  EXPECT_EQ(Task().TotalCount, 0);
}

TEST_F(SubtitleExtraTest, RemovingTheFileCancelsItsQueuedExtraction) {
  auto media = Media("a");
  SubtitleExtraReq req{.ItemMedia = media, .Priority = 20};
  // The removal reaches the manager the process bound.
  BoundManager bound(nullptr);
  SubtitleExtraTaskManager& manager = bound.Get();
  // This manager polls at its default interval and waits before its first pass, so the request is
  // still queued when the file is removed a moment later.
  ASSERT_TRUE(manager.AddTask(&req).has_value());
  ASSERT_EQ(manager.Waiting(), 1u);
  fs::remove(media.Path);
  removal::delFile(media.Path);
  // The removal reached the bound manager and took the request out before any submission.
  EXPECT_EQ(manager.Waiting(), 0u);
  EXPECT_EQ(manager.GetTask("")->TotalCount, 0);
  EXPECT_FALSE(storage::GetItemMediaByGuid("a"));
}

TEST_F(SubtitleExtraTest, AMediaServiceThatFails) {
  for (const char* guid : {"a", "b", "c"}) ASSERT_TRUE(Add(Media(guid), 20).has_value());
  // Each fault answers one command only. The requests have equal priority, so a is handed over
  // first and takes the refusal, and the first query, for b, takes the error.
  standin_->SetFaults({{"mediasrv.media.addSubtitleExtract",
                        {{"times", 1}, {"answer", {{"result", "fail"}, {"errno", 5}, {"errmsg", "busy"}}}}},
                       {"mediasrv.media.querySubtitleExtract",
                        {{"times", 1}, {"answer", {{"result", "fail"}, {"errno", 9}, {"errmsg", "bad track"}}}}}});
  manager_->Run();  // a refused: it ends, its track untouched; b accepted
  EXPECT_EQ(manager_->Doing(), 1u);
  EXPECT_EQ(Task().TotalCount, 2);
  EXPECT_EQ(State("a-ass"), "1,0,");
  manager_->Run();  // b's extraction fails: it ends, its track stays for the next scan; c goes
  EXPECT_EQ(State("b-ass"), "1,0,");
  EXPECT_EQ(Task().TotalCount, 1);
  // b's failure freed its place in the checking step, so c went out in the same pass.
  EXPECT_EQ(AddedFiles().back(), Path("c"));

  // An unreadable answer leaves c in progress for the next pass.
  standin_->SetFaults({{"mediasrv.media.querySubtitleExtract", {{"times", 1}, {"body_raw", "not json"}}}});
  manager_->Run();
  EXPECT_EQ(manager_->Doing(), 1u);
  // Two more passes are enough for c to reach 100 percent, which shows that the unreadable answer
  // did not end it.
  manager_->Run();
  manager_->Run();
  EXPECT_EQ(State("c-ass").substr(0, 4), "1,1,");
}

TEST_F(SubtitleExtraTest, NightlyScanQueuesAndAnOverdueBatchIsDropped) {
  Exec("INSERT INTO mediadb_config (item_guid, category) VALUES ('lib', 'Movies')");
  for (const char* guid : {"a", "b"}) {
    Media(guid);
    Link(std::string("item-") + guid, "lib");
  }
  // Has its rows but no file on disk, so the scan must pass over it.
  Exec("INSERT INTO item_media (guid, item_guid, path, type, size) VALUES ('gone', 'item-gone', ?, 1, 1000)",
       {Value(Path("gone"))});
  Link("item-gone", "lib");
  Stream("gone-ass", "gone", "ass", 2, 0);

  // The short limit makes the batch overdue within the test, while the long poll interval keeps
  // the thread from running a pass by itself.
  manager_ = std::make_unique<SubtitleExtraTaskManager>(
      Options{.poll = std::chrono::hours(1), .batchLimit = std::chrono::milliseconds(50)});
  manager_->ScanAll();
  EXPECT_EQ(manager_->Waiting(), 2u);  // the missing file is left out
  EXPECT_GT(Task().StartTime, 0);
  // 80 ms is more than the limit of 50 ms, so the next pass finds the batch overdue.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  manager_->Run();
  // The age is tested before anything is picked, so neither file was handed over.
  EXPECT_TRUE(AddedFiles().empty());
  EXPECT_EQ(Task().Status, taskstatus::Succeeded);
  EXPECT_EQ(Task().TotalCount, 0);
}

TEST_F(SubtitleExtraTest, StoppingCancelsEverythingOfItsKind) {
  for (const char* guid : {"a", "b", "c"}) ASSERT_TRUE(Add(Media(guid), 20).has_value());
  manager_->Run();
  // The guid is ignored; two extractions under way and one waiting request all end with a single
  // command.
  ASSERT_TRUE(manager_->StopTask("any").has_value());
  const auto all = Commands("media.cancelAllSubtitleExtract");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["customType"], "golbal_subtitle_extra");
  EXPECT_EQ(manager_->Waiting() + manager_->Doing(), 0u);
  EXPECT_GT(Task().EndTime, 0);
}

// Cancels racing the passes never leave a cancelled file at the media service.
TEST_F(SubtitleExtraTest, CancelDuringPassesConcurrency) {
  std::vector<std::string> guids;
  for (int i = 0; i < 8; ++i) {
    guids.push_back("m" + std::to_string(i));
    // The priority rises with i, so the passes hand over m7 first while the cancels below start at
    // m0, and both meet in the middle of the queue.
    ASSERT_TRUE(Add(Media(guids.back()), i).has_value());
  }
  std::jthread passes([&] {
    for (int i = 0; i < 6; ++i) manager_->Run();
  });
  // opMu_ puts each cancel wholly before or after a submission step: before it, the file is not
  // handed over; after it, a request still under way is cancelled at the media service.
  for (const auto& g : guids) ASSERT_TRUE(manager_->Cancel(g).has_value());
  // Without the join a pass could still change the counts and the journal while they are read.
  passes.join();
  EXPECT_EQ(manager_->Waiting() + manager_->Doing(), 0u);
  // Every file handed over was cancelled afterwards.
  std::multiset<std::string> cancelled;
  for (const auto& body : Commands("media.cancelSubtitleExtract")) cancelled.insert(body["file"]);
  for (const auto& file : AddedFiles()) EXPECT_TRUE(cancelled.contains(file)) << file;
}

}  // namespace
}  // namespace zelk::subtitle_extra
