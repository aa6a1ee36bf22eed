#include "internal/service/subtitle/local.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "infra/clock/clock.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/subtitle/fixture_test.h"
#include "internal/storage/stream.h"

namespace zelk::subtitle {
namespace {

using testing::SubtitleTest;
namespace fs = std::filesystem;

// Keys the records by file name so that the checks don't depend on listing order. Two records with
// the same name would collapse into one, the later winning.
std::map<std::string, storage::MediaStream> ByName(const std::vector<storage::MediaStream>& rows) {
  std::map<std::string, storage::MediaStream> out;
  for (const auto& r : rows) out[r.OriginFilename] = r;
  return out;
}

// The cases mix letter case, region suffixes, Chinese words and a pair of languages. "Klingon"
// shows the fallback: no table knows it, so it comes back as "klingon", lower-cased but otherwise
// unchanged.
TEST_F(SubtitleTest, LanguageOfNameTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"zh-TW", "chi"},
      {"CHS", "chi"},
      {"繁体", "chi"},
      {"简体", "chi"},
      {"zh&en", "chi"},
      {"en-US", "eng"},
      {"zh-cn", "chi"},
      {"en", "eng"},
      // The service's language tables, by name and by code.
      {"English", "eng"},
      {"xyz", "xyz"},
      {"Klingon", "klingon"},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(GetSubtitleLan(token), want) << token;
}

TEST_F(SubtitleTest, FilesBesideAVideo) {
  const std::string dir = root_->Path() / "lib/show";
  Write(dir + "/Show.S01E01.mkv", "video");
  // A full English sentence, long enough for the language to be read from the content. The other
  // files hold just "x", so their language can come only from their name.
  const std::string english =
      "1\n00:00:01,000 --> 00:00:02,000\nThe weather is fine today and we walk to the harbour.\n";
  // The names vary what follows the base name: a dot, a dash, an underscore, nothing, or a lone
  // extra dot, in mixed case. Other.srt fails on the base name and Show.S01E01.nfo on the
  // extension, so neither may yield a record.
  for (const char* name :
       {"Show.S01E01.CHS.SRT", "show.s01e01.zh-cn.default.ass", "show.s01e01-en.srt", "show.s01e01_x.srt",
        "Show.S01E01x.srt", "Show.S01E01..srt", "Show.S01E01.sub", "Other.srt", "Show.S01E01.nfo"})
    Write(dir + "/" + name, "x");
  Write(dir + "/Show.S01E01.srt", english);

  auto rows = ByName(GetSubtitleFileList("m1", dir, "Show.S01E01.mkv"));
  // The title is what remains of the name after the video's base name, one leading separator and
  // the extension are gone. "Show.S01E01.CHS.SRT" leaves "chs", while "Show.S01E01..srt" leaves
  // just "." and keeps it. The language read from content is "en", whereas the one from a name
  // token is "eng".
  struct Want {
    const char* file;
    const char* title;
    const char* codec;
    const char* format;
    const char* language;  // nullptr: not checked
    int isDefault;
  } wants[] = {
      {"Show.S01E01.CHS.SRT", "chs", "subrip", "srt", "chi", 0},
      {"show.s01e01.zh-cn.default.ass", "zh-cn.default", "ass", "ass", "chi", 1},
      {"show.s01e01-en.srt", "en", "subrip", "srt", "eng", 0},
      {"show.s01e01_x.srt", "x", "subrip", "srt", nullptr, 0},
      {"Show.S01E01x.srt", "x", "subrip", "srt", nullptr, 0},
      {"Show.S01E01..srt", ".", "subrip", "srt", nullptr, 0},
      {"Show.S01E01.sub", "", "sub", "sub", "zz-unknow", 0},
      {"Show.S01E01.srt", "", "subrip", "srt", "en", 0},
  };
  // Nine names were written in the loop, two of which don't match, and Show.S01E01.srt adds one:
  // eight records. The video itself must not be among them.
  ASSERT_EQ(rows.size(), std::size(wants));
  for (const auto& w : wants) {
    // Stops the test on a missing name, because the operator[] below would otherwise insert an
    // empty record and report misleading mismatches.
    ASSERT_TRUE(rows.contains(w.file)) << w.file;
    const auto& r = rows[w.file];
    EXPECT_EQ(r.Title, w.title) << w.file;
    EXPECT_EQ(r.CodecName, w.codec) << w.file;
    EXPECT_EQ(r.PixFmt, w.format) << w.file;
    if (w.language) {
      EXPECT_EQ(r.Language, w.language) << w.file;
    }
    EXPECT_EQ(r.IsDefault, w.isDefault) << w.file;
    EXPECT_EQ(r.FilePath, dir + "/" + w.file);
    EXPECT_EQ(r.MediaGuid, "m1");
    EXPECT_EQ(r.CodecType, "subtitle");
    EXPECT_EQ(r.IsExternal, 1);
    EXPECT_EQ(r.Index, 0);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Ext1, 1);
    EXPECT_EQ(r.Guid.size(), 32u);
  }
  EXPECT_TRUE(GetSubtitleFileList("m1", dir + "/missing", "Show.S01E01.mkv").empty());
}

TEST_F(SubtitleTest, RefreshStoresNewFilesOnce) {
  const std::string dir = root_->Path() / "lib/film";
  Write(dir + "/Film.mkv", "video");
  Write(dir + "/Film.chs.srt", "x");
  // The clock value makes the guid new for each run, so neither a stored row nor a refresh mark
  // from an earlier run can affect the result.
  const std::string media = "refresh-media-" + std::to_string(clock::NowMillis());
  // Reads the rows back from storage, sorted by path so that the comparisons don't rely on the
  // order in which storage returns them.
  const auto stored = [&] {
    std::vector<std::string> paths;
    for (const auto& s : storage::GetMediaStreamByMediaGuidAndType(media, "subtitle")) paths.push_back(s.FilePath);
    std::ranges::sort(paths);
    return paths;
  };

  Refresh(media, dir, "Film.mkv");
  EXPECT_EQ(stored(), std::vector<std::string>{dir + "/Film.chs.srt"});

  // Within five minutes a refresh does nothing, even for a new file; the
  // folder listing is kept a minute too.
  Write(dir + "/Film.en.srt", "x");
  Refresh(media, dir, "Film.mkv");
  EXPECT_EQ(stored().size(), 1u);

  // Once the marks are gone only the new file is added; a vanished file
  // keeps its row.
  zelkcache::Delete("RefreshSubtitle" + media);
  // Dropping the mark alone is not enough: the refresh would run but could still work from the
  // cached listing, which lacks Film.en.srt.
  zelkcache::Delete("find_subtitle_dir_" + dir);
  // The file goes before the refresh, so the fresh listing holds only Film.en.srt. The old row
  // must survive this, since a refresh drops rows of files that are present but don't match, not
  // rows of files that are gone.
  std::filesystem::remove(dir + "/Film.chs.srt");
  Refresh(media, dir, "Film.mkv");
  EXPECT_EQ(stored(), (std::vector<std::string>{dir + "/Film.chs.srt", dir + "/Film.en.srt"}));
}

// A scan refreshes every file it probes: only the latest marks are kept, and
// a media whose mark went is refreshed again.
TEST_F(SubtitleTest, RefreshMarksStayBounded) {
  const std::string dir = (root_->Path() / "many").string();
  Write(dir + "/Film.chs.srt", "x");
  const std::string prefix = "bounded-media-" + std::to_string(clock::NowMillis()) + "-";
  // The loop includes its upper bound, so 1025 media are refreshed for 1024 marks. Exactly one
  // mark, that of media 0, is pushed out, and media 1 is the oldest still marked.
  for (std::size_t i = 0; i <= kMaxRefreshMarks; ++i) Refresh(prefix + std::to_string(i), dir, "Film.mkv");
  EXPECT_FALSE(zelkcache::Has("RefreshSubtitle" + prefix + "0"));
  EXPECT_TRUE(zelkcache::Has("RefreshSubtitle" + prefix + "1"));
  EXPECT_TRUE(zelkcache::Has("RefreshSubtitle" + prefix + std::to_string(kMaxRefreshMarks)));

  // A new subtitle file: the media whose mark went gets it, the latest not yet.
  Write(dir + "/Film.en.srt", "x");
  // The listing is shared by all these media. Without this, media 0 would be refreshed from the
  // old listing and gain no second row.
  zelkcache::Delete("find_subtitle_dir_" + dir);
  const std::string first = prefix + "0";
  const std::string last = prefix + std::to_string(kMaxRefreshMarks);
  // Refreshing media 0 marks it again and pushes out the oldest mark, that of media 1. The mark of
  // the last media stays, so its refresh below is skipped and it keeps one row.
  Refresh(first, dir, "Film.mkv");
  Refresh(last, dir, "Film.mkv");
  EXPECT_EQ(storage::GetMediaStreamByMediaGuidAndType(first, "subtitle").size(), 2u);
  EXPECT_EQ(storage::GetMediaStreamByMediaGuidAndType(last, "subtitle").size(), 1u);
}

TEST_F(SubtitleTest, UploadedFileRecord) {
  const std::string path = Write(root_->Path() / "up/a.srt", "x");
  // The name is lower-cased before it is stored, and the word "default" inside it sets IsDefault.
  const auto s = ByFileName("g1", "m1", "My.Upload.Default.CHS", "srt", path);
  EXPECT_EQ(s.Guid, "g1");
  EXPECT_EQ(s.OriginFilename, "my.upload.default.chs");
  EXPECT_EQ(s.Title, "my.upload.default.chs");
  EXPECT_EQ(s.CodecName, "subrip");
  EXPECT_EQ(s.PixFmt, "srt");
  EXPECT_EQ(s.IsDefault, 1);
  // The name carries no extension, so the name pattern cannot match; "x" is
  // too short to tell a language.
  EXPECT_EQ(s.Language, "zz-unknow");
  EXPECT_EQ(ByFileName("g2", "m1", "movie.en.srt", "srt", path).Language, "eng");
  // No codec is known for "idx", so the extension itself becomes the codec name.
  EXPECT_EQ(ByFileName("g3", "m1", "movie", "idx", path).CodecName, "idx");
}

TEST_F(SubtitleTest, NamesAndPathsOfStoredCopies) {
  storage::ItemMedia media;
  media.Guid = "mg";
  media.Path = "/lib/Film.2020.mkv";
  storage::MediaStream track;
  track.Guid = "t";
  track.CodecName = "subrip";
  // The stored marker for an undetected language is written as "unknown" in the file name.
  track.Language = "zz-unknow";
  track.Index = 3;
  EXPECT_EQ(GetInternalSubtitleFilename(media, track),
            std::make_pair(std::string("mg.3.internal.unknown.srt"), std::string("srt")));
  track.Language = "chi";
  track.CodecName = "ass";
  EXPECT_EQ(GetInternalSubtitleFilename(media, track).first, "mg.3.internal.chi.ass");
  // This codec has no file extension, so both parts come back empty and no name is built.
  track.CodecName = "dvd_subtitle";
  EXPECT_EQ(GetInternalSubtitleFilename(media, track), std::make_pair(std::string(), std::string()));

  // With the guid cleared the two functions differ: the finder one falls back to the media path
  // without its last extension, "Film.2020", while the plain one leaves the part before the first
  // dot empty.
  track.CodecName = "hdmv_pgs_subtitle";
  media.Guid.clear();
  EXPECT_EQ(finder::GetInternalSubtitleFilename(media, track).first, "Film.2020.3.internal.chi.sup");
  EXPECT_EQ(GetInternalSubtitleFilename(media, track).first, ".3.internal.chi.sup");

  EXPECT_EQ(GetSubtitleBaseDir(), meta_ + "/subtitle");
  EXPECT_EQ(GetFilePathAfterHash("abc", "vtt"), meta_ + "/subtitle/ba/06/abc.vtt");
  // A name that climbs out of the base folder, an extension with a slash in it, and an empty part
  // on either side must all give the empty text.
  for (const auto& [name, ext] : std::vector<std::pair<std::string, std::string>>{
           {"../../x", "vtt"}, {"abc", "../../x"}, {"abc", "vtt/.."}, {"abc", ""}, {"", "vtt"}}) {
    EXPECT_EQ(GetFilePathAfterHash(name, ext), "") << name << " " << ext;
  }
}

// Converted copies live under the metadata folder, one per version of the
// source file; the library folder never changes.
TEST_F(SubtitleTest, ConvertFormat) {
  const fs::path folder = root_->Path() / "lib/conv";
  const std::string source = Write(folder / "Film.en.srt", "1\n");
  storage::MediaStream s;
  s.Guid = "sub-1";
  s.MediaGuid = "media-1";
  s.FilePath = source;
  s.PixFmt = "srt";
  // Opens the source anew for each call, so a conversion after an edit sees the new size and time.
  // The path check accepts everything, as paths are not what is tested here.
  const auto open = [&] {
    auto f = util::OpenRegularFile(s.FilePath, [](const std::string&) { return true; });
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  };
  const auto commands = [] { return Requests("mediasrv").size(); };
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  };
  // Requests are compared with this starting count, so the checks hold whatever was sent earlier.
  const auto before = commands();
  const auto files = listing();

  for (const char* bad : {"sup", "../../etc/x", "idx", ""}) {
    auto r = ConvertFormat(s, open(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), std::string("format ") + bad + " not support");
  }
  // Here the target format is fine but the source is a picture subtitle, which is refused too. The
  // count below shows that none of these refusals reached the media service.
  storage::MediaStream bitmap = s;
  bitmap.PixFmt = "sup";
  EXPECT_FALSE(ConvertFormat(bitmap, open(), "srt").has_value());
  EXPECT_EQ(commands(), before);

  // The media service answers 30, 60, then 100 per file, polled 10 ms apart.
  constexpr std::chrono::milliseconds pause{10};
  auto vtt = ConvertFormat(s, open(), "vtt", pause);
  ASSERT_TRUE(vtt.has_value()) << vtt.error().Text();
  EXPECT_TRUE(vtt->starts_with(meta_ + "/subtitle/converted/media-1/sub-1.")) << *vtt;
  EXPECT_TRUE(vtt->ends_with(".vtt")) << *vtt;
  // Three answers, 30, 60 and 100, mean three requests for one conversion.
  EXPECT_EQ(commands(), before + 3);
  // Asked again: the copy is there, the media service is not asked.
  EXPECT_EQ(ConvertFormat(s, open(), "vtt", pause).value_or("?"), *vtt);
  EXPECT_EQ(commands(), before + 3);
  EXPECT_EQ(listing(), files);

  // An edited source converts again, and its old copy goes.
  Write(folder / "Film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nedited\n");
  // The source grew, and its size is part of the copy's name, so the name changes even if both
  // writes fall within the same clock tick.
  auto again = ConvertFormat(s, open(), "vtt", pause);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *vtt);
  EXPECT_FALSE(fs::exists(*vtt));
  std::size_t kept = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(meta_ + "/subtitle/converted/media-1")) ++kept;
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(listing(), files);

  // Removed with the stream's row, or with the media file's.
  RemoveConverted("media-1", "sub-other");
  EXPECT_TRUE(fs::exists(*again));
  RemoveConverted("media-1", "sub-1");
  EXPECT_FALSE(fs::exists(*again));
  ASSERT_TRUE(ConvertFormat(s, open(), "ass", pause).has_value());
  RemoveConverted("media-1");
  EXPECT_FALSE(fs::exists(meta_ + "/subtitle/converted/media-1"));

  // From here on each conversion request is answered with a failure. The new file and stream guid
  // make sure that no earlier copy can satisfy the request.
  standin_->SetFaults({{"mediasrv.media.transcodeSubtitle", {{"answer", {{"result", "fail"}}}}}});
  s.FilePath = Write(folder / "Other.srt", "1\n");
  s.Guid = "sub-2";
  auto failed = ConvertFormat(s, open(), "vtt", pause);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "convert failed");
  EXPECT_EQ(listing(), (std::set<std::string>{"Film.en.srt", "Other.srt"}));
}

// Video files made by ffmpeg at test time.
class ExtractionTest : public SubtitleTest {
 protected:
  // One second of colour with an embedded subtitle track (stream 1).
  std::string VideoWithSubtitle(const std::string& name) {
    const std::string dir = standin_->Root() + "/videos";
    std::filesystem::create_directories(dir);
    const std::string srt = Write(dir + "/" + name + ".cue.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello harbour\n");
    const std::string out = dir + "/" + name + ".mkv";
    // The colour source is input 0 and the cue file input 1; mapping them in that order puts the
    // subtitle at stream 1, the index that Extracting stores in its row.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=blue:s=64x48:d=1 -i " + srt +
                            " -map 0 -map 1 -c:v mpeg4 -c:s srt -metadata:s:s:0 language=eng " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  // A subtitle row of an embedded track whose extraction is under way.
  storage::MediaStream Extracting(const std::string& mediaGuid, const std::string& path, std::int64_t createTime) {
    storage::ItemMedia media;
    media.Guid = mediaGuid;
    storage::MediaStream s;
    s.Guid = mediaGuid + "-s1";
    s.MediaGuid = mediaGuid;
    s.CodecType = "subtitle";
    s.CodecName = "subrip";
    s.Language = "eng";
    s.Index = 1;
    s.Status = 2;
    s.Ext1 = 0;
    s.CreateTime = createTime;
    s.UpdateTime = createTime;
    // The path is derived just as for a real extracted copy: guid "b-done" gives
    // "b-done.1.internal.eng.srt", which is then placed under its hashed folder. The monitor's
    // request is later checked against this path.
    s.FilePath = GetFilePathAfterHash(GetInternalSubtitleFilename(media, s).first, "srt");
    // With an empty path no media record is added, which leaves a subtitle row whose media file
    // cannot be found.
    if (!path.empty()) AddMedia(mediaGuid, "item-" + mediaGuid, path);
    EXPECT_TRUE(storage::CreateStreams({s}));
    return s;
  }
  // "<status>/<ext1>" of a stream row.
  std::string StatusOf(const std::string& guid) {
    auto s = storage::GetMediaStreamByGuid(guid);
    return s ? std::to_string(s->Status) + "/" + std::to_string(s->Ext1) : "none";
  }
};

TEST_F(ExtractionTest, EmbeddedTrackIsExtractedAndWatchedUntilDone) {
  const auto video = VideoWithSubtitle("done");
  // A media file that is gone comes first and must not hold the others up.
  Extracting("a-gone", "", clock::NowMillis());
  const auto s = Extracting("b-done", video, clock::NowMillis());

  // Each pass asks once and gets the next progress step, so the row must stay at status 2 for two
  // passes and change on the third.
  CheckSubtitleExtraResult();  // 30 %
  EXPECT_EQ(StatusOf(s.Guid), "2/0");
  CheckSubtitleExtraResult();  // 60 %
  EXPECT_EQ(StatusOf(s.Guid), "2/0");
  CheckSubtitleExtraResult();  // done
  EXPECT_EQ(StatusOf(s.Guid), "1/1");
  EXPECT_NE(ReadAll(s.FilePath).find("hello harbour"), std::string::npos) << s.FilePath;
  // The row without a media file was made just now, so it is not yet stale and keeps waiting.
  EXPECT_EQ(StatusOf("a-gone-s1"), "2/0");

  const auto sent = Requests("mediasrv");
  ASSERT_FALSE(sent.empty());
  const auto body = nlohmann::json::parse(sent.back().value("body", "{}"));
  EXPECT_EQ(body["file"], video);
  // The request names the track by its stream index and asks for the output at the row's own
  // FilePath, which is why the text could be read from there above.
  EXPECT_EQ(body["output"][0]["index"], 1);
  EXPECT_EQ(body["output"][0]["filename"], s.FilePath);
}

TEST_F(ExtractionTest, StaleOrRefusedExtractionIsGivenUp) {
  // Progress is pinned at 40 percent, so age alone decides between the two rows.
  standin_->SetFaults({{"mediasrv.media.getMultiSubtitle", {{"answer", {{"result", "percent"}, {"percent", 40}}}}}});
  const std::int64_t now = clock::NowMillis();
  std::filesystem::create_directories(standin_->Root() + "/videos");
  for (const char* name : {"fresh", "stale"}) Write(standin_->Root() + "/videos/" + name + ".mkv", "video");
  // The limit is 600000 ms after the row was made: 599000 is one second short of it and 601000 one
  // second past. The fresh row therefore stays under way only while the pass runs within about a
  // second of `now`.
  const auto fresh = Extracting("c-fresh", standin_->Root() + "/videos/fresh.mkv", now - 599000);
  const auto stale = Extracting("d-stale", standin_->Root() + "/videos/stale.mkv", now - 601000);
  CheckSubtitleExtraResult();
  EXPECT_EQ(StatusOf(fresh.Guid), "2/0");
  EXPECT_EQ(StatusOf(stale.Guid), "1/0");

  // A refusal ends the extraction whatever its age, so the row that was still within the limit is
  // now given up as well.
  standin_->SetFaults({{"mediasrv.media.getMultiSubtitle", {{"answer", {{"result", "fail"}}}}}});
  CheckSubtitleExtraResult();
  EXPECT_EQ(StatusOf(fresh.Guid), "1/0");
}

TEST_F(ExtractionTest, MonitorRunsPassesUntilStopped) {
  const auto video = VideoWithSubtitle("monitored");
  const auto s = Extracting("e-monitored", video, clock::NowMillis());
  {
    // The short interval lets the passes needed to reach completion follow quickly. Leaving the
    // block joins the monitor's thread, so the last check reads a row that no pass is still
    // changing.
    ExtractionMonitor monitor({.interval = std::chrono::milliseconds(50)});
    EXPECT_TRUE(testsupport::Eventually([&] { return StatusOf(s.Guid) == "1/1"; }));
  }
  EXPECT_EQ(StatusOf(s.Guid), "1/1");
}

}  // namespace
}  // namespace zelk::subtitle
