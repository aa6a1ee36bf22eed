// Media bytes and subtitle files for a player. Failures are the status alone:
// 403 when the server may not read the file, 404
// for an unknown media file, one missing on disk or one of a library the user
// may not access (a player cannot tell these apart), 500 when the file cannot
// be prepared.
#include <sys/stat.h>

#include <charconv>

#include "infra/zlog/zlog.h"
#include "internal/handler/media_delivery.h"
#include "internal/handler/subtitle_api.h"
#include "internal/jellyfin/controller.h"
#include "internal/jellyfin/svc/context.h"
#include "internal/jellyfin/svc/item_build.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/stream/play.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/stream.h"
#include "internal/storage/user_right.h"

namespace zelk::jellyfin {
namespace {

// The media file, when the user may access its library.
bool StreamMaySee(const Context& c, const std::string& mediaGuid) {
  auto user = svc::GetUserInfo(c);
  return user && storage::UserMayAccessMedia(user->Guid, mediaGuid);
}

bool StreamIsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Disc folders (and, where asked, disc images) are read by the media service.
// The path names the media file, the one source its playback information
// lists: "MediaSourceId" (which names that source's item) may be left out,
// as players that only know the title's id do.
void ServeStream(Context& c, bool discImagesToo, std::chrono::seconds driveStall) {
  const std::string mediaGuid = c.Param("mediaGuid");
  if (!StreamMaySee(c, mediaGuid)) return c.Status(404);
  auto [media, outcome] = stream::GetMediaWithCacheForPlay(mediaGuid);
  if (outcome) {
    zlog::Error("prepare media {} for play failed: {}", mediaGuid, outcome->Msg);
    // A file gone from the disk is as unknown as one never scanned.
    if (outcome->Code == zelkerror::NotFound.Code) return c.Status(404);
    return c.Status(outcome->Code == zelkerror::AuthPermissionError.Code ? 403 : 500);
  }
  if (!media) return c.Status(404);
  if (StreamIsFolder(media->Path) || (discImagesToo && media->Path.ends_with(".iso"))) {
    return handler::RelayDiscBytes(c, media->Path);
  }
  handler::RespMediaRange(c, *media, driveStall);
}

// The text after the last "." of the route's format ("Stream.vtt").
std::string RequestedSubtitleFormat(const std::string& format) {
  const auto dot = format.rfind('.');
  return dot == std::string::npos ? format : format.substr(dot + 1);
}

}  // namespace

void videos::GetStream(Context& c, std::chrono::seconds driveStall) {
  ServeStream(c, false, driveStall);
}

void videos::GetStreamAny(Context& c, std::chrono::seconds driveStall) {
  // The format in the path names the container the player wants; the file is
  // served as it is.
  ServeStream(c, true, driveStall);
}

void videos::GetSubtitle(Context& c) {
  const std::string mediaGuid = c.Param("mediaGuid");
  if (!StreamMaySee(c, mediaGuid)) return c.Status(404);
  const std::string indexText = c.Param("index");
  std::int64_t index = 0;
  const auto [end, ec] = std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
  if (ec != std::errc() || end != indexText.data() + indexText.size()) index = 0;
  // The index is the stream's number in the media source the playback
  // information gave the player.
  const auto streams = storage::GetMediaStreamsByMediaGuid(mediaGuid);
  const auto order = svc::StreamsInPlayerOrder(streams);
  if (index < 0 || index >= static_cast<std::int64_t>(order.size())) return c.Status(404);
  const storage::MediaStream& stream = *order[static_cast<std::size_t>(index)];
  if (stream.CodecType != "subtitle" || stream.FilePath.empty()) return c.Status(404);
  // Opened first and judged by what was opened: a link swapped in after the
  // file was found cannot lead the read out of its library.
  auto source = setting::OpenMediaFile(stream.FilePath, mediaGuid);
  if (!source) {
    zlog::Error("open subtitle {} failed: {}", stream.FilePath, source.error().Text());
    return c.Status(404);
  }
  util::OpenedFile served = std::move(*source);
  // A player that asks for another text format (a web player wants WebVTT)
  // gets the file converted; other formats are served as stored.
  const std::string format = RequestedSubtitleFormat(c.Param("format"));
  const auto tooLarge = [&c] { c.JSON(413, nlohmann::ordered_json{{"message", zelkerror::FileTooLarge.Msg}}); };
  if (subtitle::IsTextSubtitleExt(format) && format != stream.PixFmt) {
    if (served.Size() > handler::SubtitleMaxBytes()) return tooLarge();
    auto converted = subtitle::ConvertFormat(stream, served, format);
    if (!converted) {
      zlog::Error("convert subtitle {} to {} failed: {}", stream.FilePath, format, converted.error().Text());
      return c.Status(404);
    }
    auto opened = setting::OpenMediaFile(*converted, mediaGuid);
    if (!opened) return c.Status(404);
    served = std::move(*opened);
  }
  // Players read text subtitles as UTF-8: a file written in another set goes
  // out converted, whole; one in UTF-8 as it is, by range too.
  auto out = handler::SubtitleForPlayer(
      std::move(served), subtitle::IsTextSubtitleExt(format) || subtitle::IsTextSubtitleExt(stream.PixFmt));
  if (!out) {
    zlog::Error("read subtitle {} failed: {}", stream.FilePath, out.error().Text());
    if (out.error().Code() == zelkerror::FileTooLarge.Code) return tooLarge();
    return c.Status(404);
  }
  if (out->text) return c.String(200, std::move(*out->text), "application/octet-stream");
  handler::RespOpenedRange(c, std::move(out->file));
}

}  // namespace zelk::jellyfin
