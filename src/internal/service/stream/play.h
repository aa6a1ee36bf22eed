// Play preparation: before a media file is played the server checks that the
// file is still there and readable, has it probed again when it changed (or
// was never probed), and answers the stream records the players need from
// the stored rows.
//
// A prepared media row is kept 600 s in the process cache ("ItemMedia-" +
// guid); within that time a preparation neither looks at the file nor
// probes. Quality lists are kept 15 s ("get_quality_list_" + guid).
//
// Thread-safe: preparations of one media run one after the other under the
// named lock "GetItemMediaWithCacheForPlay" + guid, held across the probe
// wait (at most kPlayProbeWait).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/vo/stream.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/stream/stream.h"
#include "internal/storage/media_file.h"

namespace zelk::stream {

inline constexpr auto kPlayProbeWait = std::chrono::seconds(25);
inline constexpr auto kPreparedMediaLifetime = std::chrono::seconds(600);
inline constexpr auto kQualityListLifetime = std::chrono::seconds(15);

// A media row with the error of its preparation; the row may come with an
// error (the file vanished, the probe failed).
using PreparedMedia = std::pair<std::optional<storage::ItemMedia>, Outcome>;

// What play preparation compares with the media row: the modification time
// in Unix milliseconds and the size; a folder (a disc) is as large as its
// largest video file, or its own size when it holds none.
struct FileFacts {
  bool IsDir = false;
  std::int64_t ModMillis = 0;
  std::int64_t Size = 0;
};
// The facts of the file, links followed; the reason when it cannot be examined.
Expected<FileFacts> ExamineFile(const std::string& path);

// What a look probed of a changed file is kept apart from its row, keyed by
// the media file: the size and time it probed at. Whether the stored streams
// were probed at `facts`: at the size and time a look noted, or without a
// note at the row's.
bool StreamsProbedAsItIs(const storage::ItemMedia& row, const FileFacts& facts);
// A look probed the file of `row` at `facts`.
void NoteLookedProbe(const storage::ItemMedia& row, const FileFacts& facts);
// For the scan's pairing, once it moved the row of `mediaGuid` to another
// file (a move, a swap): a look may have probed the other file's content
// into it, so what a look probed is forgotten and the row, where it stands
// now, is queued for a probe at scan priority. Nothing is queued for a path
// that holds no file or a cloud-drive row.
void ProbePairedAgain(const std::string& mediaGuid);

// "ItemMedia-" + guid.
std::string PreparedMediaKey(const std::string& mediaGuid);

// The media row made ready for play. A library file that leads out of its
// library (setting::JudgeMediaFile: LeadsOut, DanglingOut) is -6, judged
// before anything looks at the file or asks the grant, cached row or not, so
// that it gets one answer whatever its target; -6 for a missing row or a
// file that cannot be examined, the read check's error, the probe's error
// (nothing cached then). A folder is marked a disc folder (type 2). A file
// whose size or time differ from those its streams were probed at
// (StreamsProbedAsItIs) is probed and logged as changed; so is one without a
// probed video row. The row's size and time stay as the scan judged them:
// the returned row is the one read. `builder` (null: Bound(); none bound: a
// needed probe fails with -4) and `wait` are seams for tests.
PreparedMedia GetMediaWithCacheForPlay(const std::string& mediaGuid, Builder* builder = nullptr,
                                       std::chrono::milliseconds wait = kPlayProbeWait);

// Before a stream list is shown: prepares the media (result dropped) unless
// it lies on a WebDAV mount and `force` is off; with `force` also refreshes
// the subtitle files beside it.
void RefreshStreamCheck(bool force, const storage::ItemMedia& media, Builder* builder = nullptr);

// Fills `qualities` (empty when there is none), `video_stream`,
// `audio_streams` and `subtitle_streams` from the stored rows; -3600 (with
// the qualities filled) when the media has no video row.
Outcome BuildStreamResponse(vo::StreamResp& resp, const std::string& mediaGuid);

// The subtitle rows as answered: defaults first, embedded before files, by
// language, oldest first; rows alike in media, title, language and format
// get " 1", " 2", ... appended to their titles in that order.
std::vector<vo::SubtitleStream> GetSubtitleStreams(const std::string& mediaGuid);
// The same order and numbering for subtitle rows of any media files; the
// numbers restart for each media file.
std::vector<vo::SubtitleStream> SubtitleStreamsOf(std::vector<storage::MediaStream> rows);
// The answer record of an audio row.
vo::AudioStream MediaStreamToAudioStream(const storage::MediaStream& row);

// The stored quality list: -4 when it cannot be decoded, -3600 when there is
// none or it is empty.
std::pair<std::vector<vo::Quality>, Outcome> GetMediaQuality(const std::string& mediaGuid);

}  // namespace zelk::stream
