#include "internal/service/stream/play.h"
#include "internal/service/stream/media_fixture_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/storage.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::stream {
namespace {

namespace fs = std::filesystem;

std::int64_t ModMillis(const std::string& path) {
  auto facts = ExamineFile(path);
  EXPECT_TRUE(facts);
  return facts ? facts->ModMillis : -1;
}

// One library item with one media file, probed through the media service
// stand-in (ffprobe on real files). The server may read every path here.
class PlayTest : public testing::MediaTest {
 protected:
  void TearDown() override {
    builder_.reset();
    testing::MediaTest::TearDown();
  }

  // The media row at `path` with the scanned size and time given.
  void AddMediaRow(const std::string& path, std::int64_t size, std::int64_t modTime, std::int64_t type = 1) {
    AddMedia(media_, "item", path);
    Exec("UPDATE item_media SET size = ?, mod_time = ?, type = ? WHERE guid = ?",
         {db::Value(size), db::Value(modTime), db::Value(type), db::Value(media_)});
    zelkcache::SetPathCanRead(path);
  }
  void AddVideoRow(std::int64_t ext1, std::int64_t width = 640) {
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, ext1, width, is_external) VALUES (?, ?, 'video', ?, "
        "?, 0)",
        {db::Value("v-" + media_), db::Value(media_), db::Value(ext1), db::Value(width)});
  }
  // Only probes: other commands (a poster frame) share the prefix.
  std::size_t Probes() {
    std::size_t n = 0;
    for (const auto& c : Commands())
      if (c.value("req", "") == "media.query") ++n;
    return n;
  }
  Builder& Probing() {
    if (!builder_) builder_ = std::make_unique<Builder>(Do, Builder::Options{});
    return *builder_;
  }

  const std::string media_ = std::string("media-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::unique_ptr<Builder> builder_;
};

TEST_F(PlayTest, ChangedFileIsProbedAgainAndItsStreamsAnswered) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // Scanned when it was a small file; it has been replaced since.
  const std::string path = MakeVideo("film");
  AddMediaRow(path, 1234, 1000);
  AddVideoRow(0, 640);

  auto [media, err] = GetMediaWithCacheForPlay(media_, &Probing());
  EXPECT_EQ(err, std::nullopt);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->Size, 1234) << "the answer keeps the scanned values";
  EXPECT_EQ(media->ModTime, 1000);
  // So does the row: the scan compares with them.
  EXPECT_EQ(Scalar("SELECT size FROM item_media WHERE guid = ?", {db::Value(media_)}), 1234);
  EXPECT_EQ(Scalar("SELECT mod_time FROM item_media WHERE guid = ?", {db::Value(media_)}), 1000);
  EXPECT_EQ(Probes(), 1u);

  vo::StreamResp resp;
  EXPECT_EQ(BuildStreamResponse(resp, media_), std::nullopt);
  ASSERT_TRUE(resp.VideoStream);
  EXPECT_EQ(resp.VideoStream->Width, 1920);
  EXPECT_EQ(resp.VideoStream->ResolutionType, "1080p");
  ASSERT_EQ(resp.AudioStreams.size(), 1u);
  EXPECT_EQ(resp.AudioStreams[0].Language, "eng");
  EXPECT_EQ(resp.AudioStreams[0].AudioType, "Stereo");
  EXPECT_EQ(resp.AudioStreams[0].SampleRate, 44100);
  EXPECT_FALSE(resp.AudioStreams[0].IsFake);
  ASSERT_FALSE(resp.SubtitleStreams.empty());
  EXPECT_EQ(resp.SubtitleStreams[0].Format, "srt");
  ASSERT_EQ(resp.Qualities.size(), 1u);
  EXPECT_EQ(resp.Qualities[0].Resolution, "1080p");
  EXPECT_GT(resp.Qualities[0].Bitrate, 0);

  // What the look probed is kept apart from the row: looked at again, the
  // file is not probed again.
  zelkcache::Delete(PreparedMediaKey(media_));
  auto [looked, lookedErr] = GetMediaWithCacheForPlay(media_, &Probing());
  EXPECT_EQ(lookedErr, std::nullopt);
  EXPECT_EQ(Probes(), 1u) << "a changed file is probed once";

  // Within 600 s the prepared row is answered without looking at the file.
  const std::string kept = standin_->Root() + "/kept.mkv";
  fs::rename(path, kept);
  auto [again, againErr] = GetMediaWithCacheForPlay(media_, &Probing());
  EXPECT_EQ(againErr, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path, path);
  EXPECT_EQ(Probes(), 1u);

  // Paired by the scan with another file (the look may have probed the other
  // content into the row): probed again where the row stands now.
  Exec("UPDATE item_media SET path = ? WHERE guid = ?", {db::Value(kept), db::Value(media_)});
  const Binding bound = Bind(Probing());
  ProbePairedAgain(media_);
  EXPECT_TRUE(testsupport::Eventually([&] { return Probes() == 2u; }, std::chrono::seconds(30)))
      << "the paired row was not probed again";
  EXPECT_TRUE(testsupport::Eventually([&] { return Probing().Running() == 0 && Probing().Queued() == 0; },
                                      std::chrono::seconds(30)));
  EXPECT_FALSE(zelkcache::Has(PreparedMediaKey(media_)));
  // The note went with the pairing: the row's own size and time now decide.
  const auto facts = ExamineFile(kept);
  ASSERT_TRUE(facts);
  storage::ItemMedia row{.Guid = media_, .Size = 1234, .ModTime = 1000};
  EXPECT_FALSE(StreamsProbedAsItIs(row, *facts));
}

// Whether an unchanged file is probed depends on its video row alone.
TEST_F(PlayTest, UnchangedFileIsProbedOnlyWithoutAProbedVideoRow) {
  const std::string path = standin_->Root() + "/same.mkv";
  std::ofstream(path) << "not really a video";
  struct Case {
    const char* name;
    std::optional<std::int64_t> ext1;  // none: no video row
    bool probed;
  };
  const Case cases[] = {{"probed", 0, false},
                        {"failed before", kExtBroken, false},
                        {"placeholder", kExtPlaceholder, true},
                        {"no video row", std::nullopt, true}};
  standin_->SetFaults({{"mediasrv.media.query", {{"answer", {{"result", "fail"}, {"errno", 5}}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM media_stream");
    zelkcache::Delete(PreparedMediaKey(media_));
    AddMediaRow(path, static_cast<std::int64_t>(fs::file_size(path)), ModMillis(path));
    if (c.ext1) AddVideoRow(*c.ext1);

    auto [media, err] = GetMediaWithCacheForPlay(media_, &Probing());
    ASSERT_TRUE(media);
    // The stand-in refuses the file: only a probe gives the error, and then
    // nothing is kept.
    EXPECT_EQ(err, c.probed ? std::optional(zelkerror::BrokenFile) : std::nullopt);
    EXPECT_EQ(zelkcache::Has(PreparedMediaKey(media_)), !c.probed);
  }
}

TEST_F(PlayTest, MissingRowOrFileIsNotFound) {
  auto [none, noneErr] = GetMediaWithCacheForPlay("no-such-media", &Probing());
  EXPECT_FALSE(none);
  EXPECT_EQ(noneErr, zelkerror::NotFound);

  AddMediaRow(standin_->Root() + "/gone.mkv", 1, 1);
  AddVideoRow(0);
  auto [media, err] = GetMediaWithCacheForPlay(media_, &Probing());
  ASSERT_TRUE(media) << "the row comes with the error";
  EXPECT_EQ(err, zelkerror::NotFound);
  EXPECT_FALSE(zelkcache::Has(PreparedMediaKey(media_)));
  EXPECT_EQ(Probes(), 0u);
}

TEST_F(PlayTest, DiscFolderBecomesTypeTwoAndIsAsLargeAsItsMainVideo) {
  const fs::path disc = fs::path(standin_->Root()) / "Disc";
  fs::create_directories(disc / "BDMV" / "STREAM");
  std::ofstream(disc / "BDMV" / "STREAM" / "00001.m2ts") << std::string(5000, 'x');
  std::ofstream(disc / "BDMV" / "STREAM" / "00002.m2ts") << std::string(300, 'x');
  std::ofstream(disc / "BDMV" / "index.bdmv") << "idx";
  // Scanned with the size of its main video: unchanged, so not probed.
  AddMediaRow(disc.string(), 5000, ModMillis(disc.string()), 1);
  AddVideoRow(0);

  auto [media, err] = GetMediaWithCacheForPlay(media_, &Probing());
  EXPECT_EQ(err, std::nullopt);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->Type, 2);
  EXPECT_EQ(Scalar("SELECT type FROM item_media WHERE guid = ?", {db::Value(media_)}), 2);
  EXPECT_EQ(Probes(), 0u);
}

// A library file swapped for a link leading out of the library is answered
// as a file not there, whether its target exists or not and whether its row
// was prepared before or not: nothing looks at the target or probes it. So
// is a link catalogued in no folder of the row's library (a library stored
// as "films,/" by an earlier build reads back as "films").
TEST_F(PlayTest, ALinkLeadingOutIsNotThereWhateverItsTarget) {
  const testsupport::TempDir outside;
  const std::string swapped = standin_->Root() + "/swapped.mkv",
                    stray = (outside.Path() / "films,/swapped.mkv").string(),
                    target = (outside.Path() / "private.mkv").string();
  const struct {
    const char* name;
    bool targetThere;
    bool preparedBefore;
    std::string path;
  } cases[] = {{"target there", true, false, swapped},
               {"target missing", false, false, swapped},
               {"target there, prepared before", true, true, swapped},
               {"target missing, prepared before", false, true, swapped},
               {"in no folder of its library, target there", true, false, stray},
               {"in no folder of its library, target missing", false, false, stray}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM media_stream");
    zelkcache::Delete(PreparedMediaKey(media_));
    fs::create_directories(fs::path(c.path).parent_path());
    fs::remove(c.path);
    fs::remove(target);
    std::ofstream(c.path) << "the library's own file";
    AddMediaRow(c.path, static_cast<std::int64_t>(fs::file_size(c.path)), ModMillis(c.path));
    AddVideoRow(0);
    if (c.preparedBefore) {
      ASSERT_EQ(GetMediaWithCacheForPlay(media_, &Probing()).second, std::nullopt);
      ASSERT_TRUE(zelkcache::Has(PreparedMediaKey(media_)));
    }
    if (c.targetThere) std::ofstream(target) << "somebody's private file";
    fs::remove(c.path);
    fs::create_symlink(target, c.path);
    zelkcache::SetPathCanRead(c.path);

    auto [media, err] = GetMediaWithCacheForPlay(media_, &Probing());
    EXPECT_FALSE(media);
    EXPECT_EQ(err, zelkerror::NotFound);
    EXPECT_FALSE(zelkcache::Has(PreparedMediaKey(media_)));
  }
  EXPECT_EQ(Probes(), 0u);
}

// The media service takes longer than the wait: the caller gets -70 at the
// limit and nothing is kept; a preparation meanwhile finds the probe pending
// and goes on at once; the probe holds its slot until the service call's own
// time-out ends it.
TEST_F(PlayTest, ProbeLongerThanTheWaitEndsThePreparationAtTheLimit) {
  limit_ = std::chrono::milliseconds(5000);
  standin_->SetFaults({{"mediasrv.media.query", {{"delay_s", 60.0}}}});
  const std::string path = standin_->Root() + "/slow.mkv";
  std::ofstream(path) << "x";
  AddMediaRow(path, 0, 0);
  AddVideoRow(kExtPlaceholder);

  const auto start = std::chrono::steady_clock::now();
  auto [media, err] = GetMediaWithCacheForPlay(media_, &Probing(), std::chrono::milliseconds(200));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(media);
  EXPECT_EQ(err, zelkerror::QueryStreamTimeout);
  // Before the probe's first attempt could have timed out.
  EXPECT_LT(took, limit_);
  EXPECT_FALSE(zelkcache::Has(PreparedMediaKey(media_)));
  EXPECT_EQ(Probing().Running(), 1u);

  auto [second, secondErr] = GetMediaWithCacheForPlay(media_, &Probing(), std::chrono::milliseconds(200));
  EXPECT_EQ(secondErr, std::nullopt) << "an identical probe is pending";
  EXPECT_TRUE(zelkcache::Has(PreparedMediaKey(media_)));

  // Two attempts of 5 s each at most, then the slot and the key are free,
  // long before the service would answer.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return Probing().Running() == 0 &&
               !Probing().Pending(RequestKey(QueryTaskReq{.ItemMedia = *media, .Priority = kPlayPriority}));
      },
      std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

class StreamAnswerTest : public storage::testing::CatalogueTest {
 protected:
  void Subtitle(const std::string& guid, const std::string& title, const std::string& lan, std::int64_t isDefault,
                std::int64_t external, std::int64_t created, const std::string& fmt = "srt") {
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, title, language, is_default, is_external, "
        "create_time, pix_fmt) VALUES (?, 'm', 'subtitle', ?, ?, ?, ?, ?, ?)",
        {db::Value(guid), db::Value(title), db::Value(lan), db::Value(isDefault), db::Value(external),
         db::Value(created), db::Value(fmt)});
  }
  void Quality(const std::string& content) {
    Exec("DELETE FROM media_property");
    Exec("INSERT INTO media_property (media_guid, category, content) VALUES (?, 'Quality', ?)",
         {db::Value(guid_), db::Value(content)});
    zelkcache::Delete("get_quality_list_" + guid_);
  }
  const std::string guid_ = std::string("q-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(StreamAnswerTest, AlikeSubtitlesAreNumberedInListOrder) {
  Subtitle("s-ext", "T", "eng", 0, 1, 1);
  Subtitle("s-late", "T", "eng", 0, 0, 30);
  Subtitle("s-chi", "T", "chi", 0, 0, 40);
  Subtitle("s-early", "T", "eng", 0, 0, 20);
  Subtitle("s-def", "D", "zul", 1, 1, 50);
  Subtitle("s-ass", "T", "eng", 0, 0, 25, "ass");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : GetSubtitleStreams("m")) got.emplace_back(s.Guid, s.Title);
  const std::vector<std::pair<std::string, std::string>> want = {{"s-def", "D"},    {"s-chi", "T"},  {"s-early", "T"},
                                                                 {"s-ass", "T"},  // another format: not alike
                                                                 {"s-late", "T 1"}, {"s-ext", "T 2"}};
  EXPECT_EQ(got, want);
}

TEST_F(StreamAnswerTest, QualityListFromTheStoredProperty) {
  struct Case {
    const char* content;  // nullptr: no property
    std::optional<zelkerror::ZelkError> err;
    std::size_t size;
  };
  const Case cases[] = {
      {nullptr, zelkerror::BrokenFile, 0},
      {"null", zelkerror::BrokenFile, 0},
      {"[]", zelkerror::BrokenFile, 0},
      {"{\"bitrate\": 5}", zelkerror::InternalError, 0},
      {"[{\"bitrate\": \"fast\"}]", zelkerror::InternalError, 0},
      {"not json", zelkerror::InternalError, 0},
      {R"([{"bitrate": 8000, "resolution": "1080p", "progressive": true}, {"resolution": "720p", "url": "u"}])",
       std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no property");
    if (c.content)
      Quality(c.content);
    else
      Exec("DELETE FROM media_property");
    auto [list, err] = GetMediaQuality(guid_);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(list.size(), c.size);
  }
  auto [list, err] = GetMediaQuality(guid_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (vo::Quality{.Bitrate = 8000, .Resolution = "1080p", .Progressive = true}));
  EXPECT_EQ(list[1].Url, "u");
}

TEST_F(StreamAnswerTest, QualityListIsKeptFifteenSeconds) {
  clock::FakeClock fake(clock::SystemClock().Now());
  const clock::ClockBinding bound = clock::BindClock(fake);
  Quality(R"([{"resolution": "1080p"}])");
  EXPECT_EQ(GetMediaQuality(guid_).first.size(), 1u);
  Exec("UPDATE media_property SET content = '[{\"resolution\": \"720p\"}, {\"resolution\": \"480p\"}]'");
  fake.Advance(std::chrono::seconds(14));
  EXPECT_EQ(GetMediaQuality(guid_).first.size(), 1u) << "answered from the cache";
  fake.Advance(std::chrono::seconds(2));
  EXPECT_EQ(GetMediaQuality(guid_).first.size(), 2u);
}

TEST_F(StreamAnswerTest, NoVideoRowIsABrokenFileWithQualitiesFilled) {
  Quality(R"([{"resolution": "1080p"}])");
  vo::StreamResp resp;
  EXPECT_EQ(BuildStreamResponse(resp, guid_), zelkerror::BrokenFile);
  EXPECT_EQ(resp.Qualities.size(), 1u);
  EXPECT_FALSE(resp.VideoStream);
}

}  // namespace
}  // namespace zelk::stream
