// The subtitle routes: search at the subtitle service, download into the
// library, a subtitle file's text (converted on request), delete, the
// season's matching subtitles, upload and (administrators) attaching files
// already on the NAS. Every route works only on media files of libraries
// the caller may see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"
#include "internal/util/opened_file.h"

namespace zelk::handler {

// Upload bodies larger than this are refused.
inline constexpr std::uint64_t kSubtitleUploadLimit = std::uint64_t{1} << 30;

// JSON routes: each answers the Result envelope (see the route table).
void SearchSubTitle(httpserver::Context& c);
void DownloadSubtitle(httpserver::Context& c);
void DelSubtitle(httpserver::Context& c);
void PreDownload(httpserver::Context& c);
void MarkSubtitle(httpserver::Context& c);
// Multipart form file "file" for the media of path parameter "media_guid".
void UploadSubtitle(httpserver::Context& c);
// The stream's subtitle file (in `format` when not empty) as an attachment
// named after the stream and its stored format; a bare 404 otherwise.
void GetSubtitleContent(httpserver::Context& c, const std::string& streamGuid, const std::string& format);

// The size past which a text subtitle is neither taken at upload nor
// converted at fetch (either needs it whole in memory): the configuration's
// "subtitle_max_filesize", 64 MiB by default.
inline constexpr std::uint64_t kDefaultSubtitleMaxBytes = std::uint64_t{64} << 20;
std::uint64_t SubtitleMaxBytes();

// A subtitle file ready for a player: sent as stored from `file` (a picture
// format, or text already in UTF-8, however large: checked a piece at a
// time), else `text`, the whole file converted to UTF-8. A text file in
// another set past SubtitleMaxBytes is refused with zelkerror::FileTooLarge
// (its code); a read error is any other error. Never a part of the file.
struct PlayerSubtitle {
  util::OpenedFile file;
  std::optional<std::string> text;
};
Expected<PlayerSubtitle> SubtitleForPlayer(util::OpenedFile file, bool textFormat);

// A text subtitle's bytes as UTF-8, converted from the character set they
// are written in (GBK, UTF-16, ...); bytes whose set cannot be told are kept
// as they are.
std::string SubtitleTextUtf8(std::string bytes);

// The extension of `path` (text after the last "." of its last element),
// without the dot, when it is one of the accepted subtitle extensions
// (compared exactly); "" otherwise.
std::string checkFileExt(const std::string& path);

}  // namespace zelk::handler
