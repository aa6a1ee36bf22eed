#include <gtest/gtest.h>

#include <string>

#include "internal/pkg/mediasrv/standin_fixture.h"
#include "internal/service/download/download.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/download_task.h"
#include "internal/storage/storage.h"

namespace zelk::download {
namespace {

// The media service stand-in reports 30, 60 and then 100 percent for a
// transcode, one step per query.
class ProgressTest : public mediasrv::StandinTest, public storage::testing::CatalogueRows {
 protected:
  void SetUp() override {
    mediasrv::StandinTest::SetUp();
    OpenCatalogue(standin_->Root());
  }
  void TearDown() override {
    CloseCatalogue();
    mediasrv::StandinTest::TearDown();
  }
  void AddTask(const std::string& guid, const std::string& user, const std::string& file, std::int64_t status = 0) {
    storage::DownloadTask task{.Guid = guid,
                               .MediaGuid = "m",
                               .UserGuid = user,
                               .Resolution = "720p",
                               .MediaFile = file,
                               .OutputFile = standin_->Root() + "/out-" + guid + ".mp4",
                               .Status = status};
    ASSERT_TRUE(storage::CreateDownloadTask(task));
  }
  // Picks the progress queries out of the recorded commands by the req field in the body; a
  // command without a body counts as {} and is passed over. The list is rebuilt on each call, so
  // it grows with the queries made so far.
  std::vector<nlohmann::json> Queries() {
    std::vector<nlohmann::json> out;
    for (const auto& c : Commands()) {
      auto body = nlohmann::json::parse(c.value("body", "{}"));
      if (body.value("req", "") == "media.queryTranscodingTask") out.push_back(body);
    }
    return out;
  }
};

TEST_F(ProgressTest, ProgressUntilDoneThenAnsweredFromTheTask) {
  AddTask("t", "u", "/vol1/films/a.mkv");
  for (std::int64_t want : {30, 60}) {
    auto p = GetTaskProgress("u", "t");
    ASSERT_TRUE(p) << p.error().Msg;
    EXPECT_EQ(p->Status, 0);
    EXPECT_EQ(p->Percents, want);
  }
  // The third query gets 100, which must both show in the answer and be stored with the task.
  auto done = GetTaskProgress("u", "t");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, 1);
  EXPECT_EQ(done->Percents, 100);
  EXPECT_EQ(storage::GetDownloadTask("t")->Status, 1);
  ASSERT_EQ(Queries().size(), 3u);
  EXPECT_EQ(Queries()[0]["file"], "/vol1/films/a.mkv");
  EXPECT_EQ(Queries()[0]["isDirectLink"], false);
  EXPECT_EQ(Queries()[0]["resolution"], "720p");
  EXPECT_EQ(Queries()[0]["output"], standin_->Root() + "/out-t.mp4");

  // Done for good: the media service is not asked again.
  auto later = GetTaskProgress("u", "t");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Status, 1);
  EXPECT_EQ(later->Percents, 100);
  EXPECT_EQ(Queries().size(), 3u);
}

TEST_F(ProgressTest, LinkSourceIsQueriedAsDirectLink) {
  AddTask("t", "u", "https://drive.invalid/file");
  ASSERT_TRUE(GetTaskProgress("u", "t"));
  ASSERT_EQ(Queries().size(), 1u);
  EXPECT_EQ(Queries()[0]["isDirectLink"], true);
}

TEST_F(ProgressTest, RefusedRequestsAndFailures) {
  AddTask("mine", "u", "/vol1/a.mkv");
  struct Case {
    const char* name;
    std::string user, task;
    nlohmann::json fault;  // of the media service
    zelkerror::ZelkError want;
  };
  // Someone else's task gives the same error as an unknown one, so the answer does not tell that
  // it exists. A refusal with errno 7 keeps the 7 and gets its message prefixed.
  const Case cases[] = {
      {"no user", "", "mine", {}, zelkerror::InvalidParams},
      {"no task guid", "u", "", {}, zelkerror::InvalidParams},
      {"unknown task", "u", "nope", {}, zelkerror::NotFound},
      {"another user's task", "v", "mine", {}, zelkerror::NotFound},
      {"service refuses",
       "u",
       "mine",
       {{"answer", {{"result", "fail"}, {"errno", 7}, {"errmsg", "no such task"}}}},
       zelkerror::ZelkError{7, "[mediasrv err]: no such task"}},
      {"service unreachable", "u", "mine", {{"drop", true}}, zelkerror::InternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a fault holds null here and sets an empty object, so that no fault stays on
    // from an earlier case.
    standin_->SetFaults(c.fault.is_null() ? nlohmann::json::object()
                                          : nlohmann::json{{"mediasrv.media.queryTranscodingTask", c.fault}});
    auto p = GetTaskProgress(c.user, c.task);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.want);
  }
  // Neither the refusal nor the dropped connection may mark the task done.
  EXPECT_EQ(storage::GetDownloadTask("mine")->Status, 0);
}

}  // namespace
}  // namespace zelk::download
