// Subtitle files of media files: files found beside a video, uploaded files,
// the names and storage paths of extracted and downloaded copies, format
// conversion through the media service, and the watch over extractions the
// media service is doing.
//
// Subtitles are stored as `media_stream` rows of codec type "subtitle".
// Thread-safe: every function may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "internal/util/opened_file.h"

namespace zelk::subtitle {

// ---- tables ---------------------------------------------------------------------

// Extensions (lower case, no dot) of files taken as subtitles.
bool IsSubtitleFileExt(std::string_view ext);
// Text formats whose language may be read from the content.
bool IsTextSubtitleExt(std::string_view ext);
// Codecs of picture subtitles ("hdmv_pgs_subtitle").
bool IsBitmapSubtitleCodec(std::string_view codec);
// The file extension of a codec ("subrip" -> "srt"); empty when none.
std::string SubtitleCodecExt(std::string_view codec);
// The codec of a file extension ("srt" -> "subrip"); the extension itself
// when no codec is known for it ("sub", "idx").
std::string SubtitleExtCodec(std::string_view ext);

// The language code of a language token taken from a file name ("chs",
// "zh-TW", "en-US"); empty for an empty token; the token lower-cased when no
// table knows it.
std::string GetSubtitleLan(const std::string& token);

// ---- files beside a video -------------------------------------------------------

// The rule that gives a subtitle file to a video of its folder: its name
// begins with the video's base name, both lowered per code point
// (util::Lower), and ends in a subtitle extension. One file may go to several videos ("Film.en.srt" to
// "Film.mkv" and "Film.en.mkv"). The scan and the moves judge by it alone.
bool TakesSubtitleFile(std::string_view videoFileName, std::string_view subtitleFileName);

// Whether the row stands for a subtitle file found beside a video: the rows
// the rule above governs, re-matched and dropped as files move. Uploaded and
// fetched files (under the metadata folder), files an administrator marked
// (named without their extension), extracted copies and embedded streams are
// not.
bool FoundBeside(const storage::MediaStream& s);

// Records (not stored) for the subtitle files in `dir` that the rule gives
// to the video. The listing may be up to a minute old. An empty or unreadable
// folder gives no records.
std::vector<storage::MediaStream> GetSubtitleFileList(const std::string& mediaGuid, const std::string& dir,
                                                      const std::string& fileName);

// Brings the media's rows of subtitle files found beside it in line with the
// rule: a file of its folder the rule gives it gains a row, a row of a file
// that is there but not one the rule gives it (another video's name) goes;
// rows of files that are gone are left to the data check, other rows are
// never touched. The scan refreshes Always, which also drops the rows of
// files in other folders (left by a move whose file did not follow). With
// IfUnmarked (plays, probes), a media refreshed within the last 5 minutes is
// skipped, as long as it is among the last kMaxRefreshMarks media refreshed
// (so the marks do not grow with the library). One refresh per folder at a
// time. The listing may be up to a minute old.
inline constexpr std::size_t kMaxRefreshMarks = 1024;
enum class RefreshMode { IfUnmarked, Always };
void Refresh(const std::string& mediaGuid, const std::string& dir, const std::string& fileName,
             RefreshMode mode = RefreshMode::IfUnmarked);

// After a file moved from `oldPath` to `newPath` (a video, a subtitle file, a
// rename in place) and its stored paths followed: the videos of both folders
// are matched again by the same rule, so a subtitle file goes to the videos
// that take it now, keeping its row (and the row's guid) where one followed
// the file, and a video loses the rows of files it no longer takes.
// `movedRows` are the guids of the subtitle rows that followed the file: one
// that no video of its new folder takes goes. `movedMedia` is the media file
// that moved, when a video did: the rows its old name took stay while their
// files may still follow it (its own folder's or another's), and it gains no
// row while such a file is gone; the file's own move, or the next scan,
// settles them. Videos not where their rows say (their moves still to come)
// are left as they are. The refresh marks of every media whose rows changed
// are dropped.
void RematchAfterMove(const std::string& oldPath, const std::string& newPath, const std::string& movedMedia,
                      const std::vector<std::string>& movedRows);

// The record (not stored) of a subtitle file a user uploaded or marked,
// already saved at `filePath`.
storage::MediaStream ByFileName(const std::string& guid, const std::string& mediaGuid, const std::string& fileName,
                                const std::string& ext, const std::string& filePath);

// ---- extracted and stored copies ------------------------------------------------

// (name, extension) of the extracted copy of an embedded track:
// "<media guid>.<index>.internal.<language>.<ext>". Empty name and extension
// when the codec has no file extension.
std::pair<std::string, std::string> GetInternalSubtitleFilename(const storage::ItemMedia& media,
                                                                const storage::MediaStream& stream);
namespace finder {
// The same, named after the media file's own name when the media has no guid.
std::pair<std::string, std::string> GetInternalSubtitleFilename(const storage::ItemMedia& media,
                                                                const storage::MediaStream& stream);
}  // namespace finder

// "<metadata directory>/subtitle"; empty while no metadata directory is known.
std::string GetSubtitleBaseDir();
// "<base dir><hashed path of name>.<ext>". Names and extensions come from
// outside (the subtitle service, API routes): the empty text when the path
// would leave the base folder, the extension is not a plain word, or no base
// folder is known. Callers treat the empty text as a failure.
std::string GetFilePathAfterHash(const std::string& name, const std::string& ext);

// The path of the stream's subtitle in the text format `format` ("srt",
// "vtt", "ass", "ssa"), converted through the media service from `source`
// (the stream's file, opened by the caller and checked) when no copy of this
// version of the file is there yet. Converted copies lie under the metadata
// folder, never beside the video, named from the media guid, the stream
// guid, the source's size and modification time and the format, so an edited
// file converts again; the media service converts a copy made from
// `source`, so what it reads is what was checked. Errors: "format <f> not
// support" for any other format or a picture subtitle, "convert failed",
// "time out", or why the copy could not be made. `pause` is the wait between
// the polls of the conversion.
Expected<std::string> ConvertFormat(const storage::MediaStream& stream, const util::OpenedFile& source,
                                    const std::string& format,
                                    std::chrono::milliseconds pause = std::chrono::seconds(1));

// "<subtitle base dir>/converted/<media guid>": the media file's converted
// subtitles; empty without a metadata folder or for a guid that is no plain
// name.
std::string ConvertedSubtitleDir(const std::string& mediaGuid);
// Removes the converted copies of one subtitle stream, or with an empty
// `streamGuid` of every subtitle of the media file: they go with their rows.
void RemoveConverted(const std::string& mediaGuid, const std::string& streamGuid = {});

// ---- the extraction monitor -----------------------------------------------------

inline constexpr std::int64_t kExtractionGiveUpMillis = 600000;

// One pass over the media files with extractions under way (subtitle rows of
// status 2): rows of a finished extraction become status 1 with a file (ext1
// 1); rows of a refused, failed or stale one (unfinished `giveUpMillis` after
// its rows were made) become status 1 without (ext1 0).
void CheckSubtitleExtraResult(std::int64_t giveUpMillis = kExtractionGiveUpMillis);

struct MonitorTiming {
  std::chrono::milliseconds interval = std::chrono::seconds(60);
  // An extraction still unfinished this long after its rows were made is
  // given up.
  std::int64_t giveUpMillis = kExtractionGiveUpMillis;
};

// Runs CheckSubtitleExtraResult every interval on a thread of its own; a
// failing pass is logged and the next one still runs. The destructor stops
// and joins the thread.
class ExtractionMonitor {
 public:
  explicit ExtractionMonitor(MonitorTiming timing = {});
  ~ExtractionMonitor();
  ExtractionMonitor(const ExtractionMonitor&) = delete;
  ExtractionMonitor& operator=(const ExtractionMonitor&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::subtitle
