/*
 * Answers the subtitle requests: searching and downloading from the cloud service, sending a
 * subtitle's content, deleting one, fetching ahead for similar episodes, marking library files and
 * taking uploads. A subtitle is a stream record of a media that points at a file, so the handlers
 * that add one get the file first and the record after, and deletion goes the other way round.
 * Content passes from the opened file through an optional format conversion to SubtitleForPlayer,
 * which turns text that isn't UTF-8 into UTF-8 before it is sent. Refusals are answered through
 * the resp helpers, successes through AnswerSubtitle.
 */
#include "internal/handler/subtitle_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "infra/httpserver/file_body.h"
#include "infra/zlog/zlog.h"
#include "internal/config/config.h"
#include "internal/handler/delivery_files.h"
#include "internal/handler/middleware.h"
#include "internal/handler/multipart_upload.h"
#include "internal/handler/request.h"
#include "internal/model/model.h"
#include "internal/model/vo/stream.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/cloudsubtitle/cloudsubtitle.h"
#include "internal/pkg/content/content.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/setting/setting.h"
#include "internal/service/subtitle/local.h"
#include "internal/service/subtitle/remote.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "internal/storage/stream_record.h"
#include "internal/storage/user_right.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::handler {
namespace {

// How long a second pre-download of the same subtitle is refused.
constexpr auto kPreDownloadMark = std::chrono::seconds(60);
// The most paths one mark request may name; a longer list is refused whole, not cut.
constexpr std::size_t kMarkLimit = 20;

// A JSON text member: absent or null gives "", any other type is an error.
bool SubtitleText(const nlohmann::json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// What a subtitle request names. A member that is absent or null in the body is "" here, so each
// handler checks the ones it needs.
struct SubtitleReq {
  std::string ZelkId, MediaGuid, SubtitleGuid;
};

// Gives nothing for a body that isn't an object or has a member of the wrong type; the callers
// answer that as invalid parameters.
std::optional<SubtitleReq> DecodeSubtitleReq(httpserver::Context& c) {
  auto body = BodyJSON(c);
  if (!body || !body->is_object()) return std::nullopt;
  SubtitleReq r;
  if (!SubtitleText(*body, "zelk_id", r.ZelkId) || !SubtitleText(*body, "media_guid", r.MediaGuid) ||
      !SubtitleText(*body, "subtitle_guid", r.SubtitleGuid)) {
    return std::nullopt;
  }
  // `sync_download` is checked but not kept: an integer or null passes, while true, "1" or 1.5
  // refuses the request.
  if (auto it = body->find("sync_download"); it != body->end() && !it->is_null() && !it->is_number_integer()) {
    return std::nullopt;
  }
  return r;
}

// The guid is "" when the request carries no user, and goes to the access check like that.
std::string SubtitleUserGuid(const httpserver::Context& c) {
  if (const auto* user = CurrentUser(c)) return user->Guid;
  return {};
}

// The routes behind CheckLoginWithStaticRes keep no user: the token names it.
std::string StaticResUserGuid(const httpserver::Context& c) {
  if (const auto* user = CurrentUser(c)) return user->Guid;
  // The login check is made again from the token; one that names no user gives "".
  const TokenCheck check = CheckTokenValid(getToken(c));
  return check.User ? check.User->Guid : std::string();
}

nlohmann::ordered_json SubtitleStreamJson(const storage::MediaStream& stream) {
  vo::SubtitleStream out;
  storage::MediaStreamToSubtitleStream(stream, out);
  nlohmann::ordered_json j;
  to_json(j, out);
  return j;
}

// The abort keeps later handlers of the chain from adding to an answer already written.
void AnswerSubtitle(httpserver::Context& c, nlohmann::ordered_json data) {
  c.JSON(200, model::Success(std::move(data)).ToJson());
  c.Abort();
}

// stat follows links, so a link to a regular file counts, while a folder or a dangling link does
// not.
bool SubtitleFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A subtitle guid decides alone: if it is unknown, the media and zelk id are not tried in its
// place. Without one, both of those are needed, since the zelk id is looked up within one media.
std::optional<storage::MediaStream> StreamOfReq(const SubtitleReq& r, bool withZelkId) {
  if (!r.SubtitleGuid.empty()) return storage::GetMediaStreamByGuid(r.SubtitleGuid);
  if (withZelkId && !r.ZelkId.empty() && !r.MediaGuid.empty()) {
    return storage::GetMediaStreamByMediaGuidAndZelkId(r.MediaGuid, r.ZelkId);
  }
  return std::nullopt;
}

// An existing subtitle file of media `mediaGuid` the server may read, by its
// accepted extension.
bool getLocalSubtitleFile(const std::string& path, const std::string& mediaGuid) {
  // The library check comes first, so a path outside the media's library is turned down before its
  // readability or existence is looked at.
  if (!setting::MediaFileInside(path, mediaGuid) || !file::CheckPathReadWithCache(path)) return false;
  if (checkFileExt(path).empty()) return false;
  return SubtitleFileExists(path);
}

// Whether the whole file is valid UTF-8, read a piece at a time.
Expected<bool> Utf8Throughout(const util::OpenedFile& file) {
  std::string buffer(std::size_t{1} << 20, '\0');
  std::size_t carried = 0;  // bytes of a sequence cut by the previous piece
  for (off_t at = 0;;) {
    // New bytes go in behind the carried ones. `at` counts only bytes read from the file, and
    // pread leaves the descriptor's own position alone, so the file can still be read from its
    // start afterwards.
    const ssize_t n = ::pread(file.Fd(), buffer.data() + carried, buffer.size() - carried, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    // Bytes still carried at the end of the file are a sequence that was never finished, so the
    // text isn't valid UTF-8.
    if (n == 0) return carried == 0;
    at += n;
    const std::size_t have = carried + static_cast<std::size_t>(n);
    // Up to three bytes at the end may begin a sequence the next piece ends.
    std::size_t whole = have;
    // Steps back over continuation bytes to the last lead byte and holds its sequence back if it
    // is incomplete. A piece ending in E4 BD: back 1 is a continuation, back 2 is E4, which needs
    // 3 bytes, so 2 are carried. Ending in E4 BD A0, the lead is at back 3 and nothing is carried.
    // Three continuation bytes in a row leave `whole` as it is, and the validity check judges
    // them.
    for (std::size_t back = 1; back <= 3 && back <= have; ++back) {
      const auto byte = static_cast<unsigned char>(buffer[have - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (need > back) whole = have - back;
      break;
    }
    if (!util::IsValidUtf8(std::string_view(buffer.data(), whole))) return false;
    carried = have - whole;
    // The held-back bytes move to the front for the next piece; memmove allows the ranges to
    // overlap. At most three are carried, so the next read always has room and a result of 0 can
    // only mean the end of the file.
    std::memmove(buffer.data(), buffer.data() + whole, carried);
  }
}

}  // namespace

// Gives the extension without its dot, or "" for one not accepted. The comparison is
// case-sensitive, so "a.SRT" gives "". A dot before the last slash belongs to a folder: "/a.srt/b"
// gives "" too.
std::string checkFileExt(const std::string& path) {
  static constexpr std::array<std::string_view, 7> kAccepted = {"srt", "vtt", "sup", "sub", "ass", "ssa", "idx"};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::string ext = path.substr(dot + 1);
  return std::find(kAccepted.begin(), kAccepted.end(), ext) != kAccepted.end() ? ext : "";
}

// Both keys must be present, though a null one passes here as "". The media and its item must
// exist before access is checked.
void SearchSubTitle(httpserver::Context& c) {
  auto body = BodyJSON(c);
  std::string mediaGuid, lan;
  if (!body || !body->is_object() || !body->contains("media_guid") || !body->contains("lan") ||
      !SubtitleText(*body, "media_guid", mediaGuid) || !SubtitleText(*body, "lan", lan)) {
    return respInvalidParams(c);
  }
  auto media = storage::GetItemMediaByGuid(mediaGuid);
  auto item = media ? storage::GetItem(media->ItemGuid) : std::nullopt;
  if (!media || !item) return respInvalidParams(c);
  if (!storage::UserMayAccessMedia(SubtitleUserGuid(c), mediaGuid)) return respError(c, zelkerror::PermissionError);
  cloudsubtitle::SubtitleSearchReq req{.FileHash = media->FileHash, .Language = lan};
  storage::Item source = *item;
  // An episode is searched by its show's title, found by climbing from the episode to its season
  // and on to the show. If either is missing, the episode's own titles are used.
  if (item->Type.Name() == "Episode") {
    req.SeasonNumber = item->SeasonNumber;
    req.EpisodeNumber = item->EpisodeNumber;
    auto season = storage::GetItem(item->ParentGuid);
    auto show = season ? storage::GetItem(season->ParentGuid) : std::nullopt;
    if (show) source = *show;
  }
  // The title is taken when the item's language begins with the one asked for, otherwise the
  // original title. With an item in "zh-CN", "zh" takes Title and "en" takes OriginalTitle; an
  // empty `lan` is a prefix of every language and takes Title. For an episode the language is its
  // own, though the titles are the show's.
  req.Query = item->Lan.starts_with(lan) ? source.Title : source.OriginalTitle;
  // The ids are the item's own, for an episode too; a Video is searched without them.
  if (item->Type.Name() != "Video") {
    req.TmdbId = item->TmdbId;
    req.ImdbId = item->ImdbId;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& result : cloudsubtitle::SearchSubtitle(req)) {
    // A result is listed by its first file, the same one DownloadSubtitle takes; a result without
    // files has nothing to offer and is left out.
    if (result.SubtitleFiles.empty()) continue;
    const auto& f = result.SubtitleFiles.front();
    list.push_back(nlohmann::ordered_json{{"filename", f.FileName},
                                          {"download", result.DownloadCount},
                                          {"source_id", result.SourceId},
                                          {"source", result.Source},
                                          {"zelk_id", result.ZelkId},
                                          {"format", f.SubFormat}});
  }
  AnswerSubtitle(c, nlohmann::ordered_json{{"lan", lan}, {"subtitles", std::move(list)}});
}

// A subtitle already stored is answered without asking the cloud service. If its record exists but
// the file is gone, the request goes on and fetches it again.
void DownloadSubtitle(httpserver::Context& c) {
  auto r = DecodeSubtitleReq(c);
  if (!r) return respInvalidParams(c);
  const std::string user = SubtitleUserGuid(c);
  if (auto stream = StreamOfReq(*r, true); stream && SubtitleFileExists(stream->FilePath)) {
    // Access is checked on the stream's own media, because a subtitle guid may belong to another
    // media than the request names.
    if (!storage::UserMayAccessMedia(user, stream->MediaGuid)) return respError(c, zelkerror::PermissionError);
    return AnswerSubtitle(c, SubtitleStreamJson(*stream));
  }
  // Fetching needs a zelk id and a known media, so a request with only a subtitle guid whose file
  // is gone ends here.
  if (r->ZelkId.empty() || !storage::GetItemMediaByGuid(r->MediaGuid)) return respInvalidParams(c);
  if (!storage::UserMayAccessMedia(user, r->MediaGuid)) return respError(c, zelkerror::PermissionError);
  auto result = cloudsubtitle::GetSubtitleByZelkId(r->ZelkId);
  if (!result || result->SubtitleFiles.empty()) return respError(c, zelkerror::NotFound);
  const auto& f = result->SubtitleFiles.front();
  std::string format = f.SubFormat;
  // The format is lower-cased, "SRT" to "srt", the spelling checkFileExt accepts.
  std::transform(format.begin(), format.end(), format.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto stored = subtitle::DownloadAndStorageSubtitle(*result, f.FileName, format, r->MediaGuid);
  // Two ways to fail: the outer value is missing on an error, the inner one when no stream came of
  // it.
  if (!stored || !*stored) {
    zlog::Error("download subtitle {} error : {}", r->ZelkId, stored ? "no stream" : stored.error().Text());
    return respInternalError(c);
  }
  AnswerSubtitle(c, SubtitleStreamJson(**stored));
}

// An unknown stream, a refused user and a file that can't be opened all get the same empty 404, so
// the answer doesn't tell them apart; the log holds the reason for a file that failed to open.
void GetSubtitleContent(httpserver::Context& c, const std::string& streamGuid, const std::string& format) {
  auto notFound = [&c] {
    c.String(404, "", "");
    c.Response().headers.erase("Content-Type");
    c.Abort();
  };
  auto stream = streamGuid.empty() ? std::nullopt : storage::GetMediaStreamByGuid(streamGuid);
  if (!stream || !storage::UserMayAccessMedia(StaticResUserGuid(c), stream->MediaGuid)) return notFound();
  // Opened first and judged by what was opened: a link swapped in after the
  // file was found cannot lead the read out of its library.
  auto source = setting::OpenMediaFile(stream->FilePath, stream->MediaGuid);
  if (!source) {
    zlog::Error("download file to client {} : {}", stream->FilePath, source.error().Text());
    return notFound();
  }
  util::OpenedFile served = std::move(*source);
  // PixFmt holds the stored subtitle's format. An empty `format`, or the same one, serves the file
  // without conversion.
  if (!format.empty() && format != stream->PixFmt) {
    // The format names the converted file: only the subtitle extensions.
    if (checkFileExt("." + format).empty()) {
      zlog::Error("convert subtitle format error : format {} not support", format);
      return notFound();
    }
    // Conversion is bounded by size before it starts. A file served in its own format meets the
    // bound only in SubtitleForPlayer, and only if it must be re-encoded.
    if (served.Size() > SubtitleMaxBytes()) return respError(c, zelkerror::FileTooLarge);
    auto converted = subtitle::ConvertFormat(*stream, served, format);
    if (!converted) {
      zlog::Error("convert subtitle format error : {}", converted.error().Text());
      return notFound();
    }
    // The converted file goes through the same library check as the source and then takes its
    // place.
    auto opened = setting::OpenMediaFile(*converted, stream->MediaGuid);
    if (!opened) {
      zlog::Error("download file to client {} : {}", *converted, opened.error().Text());
      return notFound();
    }
    served = std::move(*opened);
  }
  // Whether it is text depends on the format being sent: the requested one, or the stored one when
  // none is named.
  auto out =
      SubtitleForPlayer(std::move(served), subtitle::IsTextSubtitleExt(format.empty() ? stream->PixFmt : format));
  if (!out) {
    zlog::Error("Failed to read file: {} : {}", stream->FilePath, out.error().Text());
    if (out.error().Code() == zelkerror::FileTooLarge.Code) return respError(c, zelkerror::FileTooLarge);
    return notFound();
  }
  c.SetHeader("Content-Disposition", "attachment; filename=" + streamGuid + "." + stream->PixFmt);
  if (out->text) return c.String(200, std::move(*out->text), "application/octet-stream");
  // The size is read before Release() hands the descriptor to the body. An empty file is answered
  // as an empty string instead of a stream.
  const std::uint64_t size = out->file.Size();
  if (size == 0) return c.String(200, "", "application/octet-stream");
  c.Stream(200, "application/octet-stream", size, httpserver::FileBody(out->file.Release(), 0, size));
}

// A configured bound of zero or less means the default, not "no limit".
std::uint64_t SubtitleMaxBytes() {
  const std::int64_t configured = config::Get().Scrap.SubtitleMaxFilesize;
  return configured > 0 ? static_cast<std::uint64_t>(configured) : kDefaultSubtitleMaxBytes;
}

// Gives either the file itself, to be streamed, or its text in UTF-8. Formats that aren't text and
// text already in UTF-8 stay files; only other text is read into memory.
Expected<PlayerSubtitle> SubtitleForPlayer(util::OpenedFile file, bool textFormat) {
  if (!textFormat) return PlayerSubtitle{.file = std::move(file), .text = std::nullopt};
  auto utf8 = Utf8Throughout(file);
  if (!utf8) return std::unexpected(utf8.error());
  if (*utf8) return PlayerSubtitle{.file = std::move(file), .text = std::nullopt};
  // Checked after the scan, so that UTF-8 text of any size can still be streamed: the bound is for
  // what must be held in memory.
  if (file.Size() > SubtitleMaxBytes()) return std::unexpected(zelk::Error(zelkerror::FileTooLarge));
  auto bytes = util::ReadOpened(file, SubtitleMaxBytes());
  // The overflow is recognised by how the error's text begins. If that wording changes in
  // ReadOpened, the answer becomes a 404 in place of FileTooLarge.
  if (!bytes) {
    // Grown past the bound since it was opened.
    if (bytes.error().Text().starts_with("larger than")) return std::unexpected(zelk::Error(zelkerror::FileTooLarge));
    return std::unexpected(bytes.error());
  }
  return PlayerSubtitle{.file = std::move(file), .text = SubtitleTextUtf8(std::move(*bytes))};
}

// When the text can't be converted, or comes out empty, the bytes are returned unchanged, so the
// player gets the original rather than nothing.
std::string SubtitleTextUtf8(std::string bytes) {
  if (auto text = content::GetUtf8Content(bytes); text && !text->empty()) return std::move(*text);
  return bytes;
}

void DelSubtitle(httpserver::Context& c) {
  auto r = DecodeSubtitleReq(c);
  if (!r) return respInvalidParams(c);
  auto stream = StreamOfReq(*r, true);
  // Only external subtitles can be deleted; a stream with IsExternal 0 is refused.
  if (!stream || stream->IsExternal == 0) return respInvalidParams(c);
  if (!storage::UserMayAccessMedia(SubtitleUserGuid(c), stream->MediaGuid)) {
    return respError(c, zelkerror::PermissionError);
  }
  // The record goes first, because the search for other users of the file below would otherwise
  // find this very stream and keep the file. If the deletion fails, no file has been touched.
  if (auto s = storage::DelStreamByGuid(stream->Guid); !s) {
    zlog::Error("delete subtitle stream {} error : {}", stream->Guid, s.error().Text());
    return respInternalError(c);
  }
  subtitle::RemoveConverted(stream->MediaGuid, stream->Guid);
  // Another stream may share the file (the same download for two media).
  if (!stream->FilePath.empty() && storage::GetMediaStreamByTypeAndPath(stream->FilePath, "subtitle").empty()) {
    setting::metaUtil::DelFile(stream->FilePath);
  }
  AnswerSubtitle(c, true);
}

void PreDownload(httpserver::Context& c) {
  auto r = DecodeSubtitleReq(c);
  if (!r) return respInvalidParams(c);
  auto stream = r->SubtitleGuid.empty() ? std::nullopt : storage::GetMediaStreamByGuid(r->SubtitleGuid);
  if (!stream || stream->IsExternal == 0) return respInvalidParams(c);
  const std::string user = SubtitleUserGuid(c);
  if (!storage::UserMayAccessMedia(user, stream->MediaGuid)) return respError(c, zelkerror::PermissionError);
  // Add fails while the mark is there, so a repeat within 60 seconds is refused. The key is the
  // subtitle guid alone, so all users share one mark.
  if (!zelkcache::Add(r->SubtitleGuid, r->SubtitleGuid, kPreDownloadMark)) {
    return respError(c, zelkerror::TooManyRequest);
  }
  auto media = storage::GetItemMediaByGuid(r->MediaGuid);
  auto item = media ? storage::GetItem(media->ItemGuid) : std::nullopt;
  if (!media || !item || item->Type.Name() != "Episode") return respInvalidParams(c);
  // The media comes from the request and needn't be the one the subtitle belongs to, so it gets an
  // access check of its own.
  if (!storage::UserMayAccessMedia(user, media->Guid)) return respError(c, zelkerror::PermissionError);
  auto fetcher = subtitle::ProcessFetcher();
  zlog::Info("begin pre download episodes' subtitle : {}", item->ParentGuid);
  // Without a fetcher in the process the request fails here, as it does when the fetch is refused.
  if (!fetcher ||
      !fetcher->ScrapSimilarSubtitle({.Item = *item, .Media = *media, .Subtitle = *stream, .UserGuid = user})) {
    return respInternalError(c);
  }
  AnswerSubtitle(c, true);
}

// A malformed list refuses the whole request, while a single path that can't be marked is passed
// over and the rest go on.
void MarkSubtitle(httpserver::Context& c) {
  auto body = BodyJSON(c);
  if (!body || !body->is_object()) return respInvalidParams(c);
  std::string mediaGuid;
  if (!SubtitleText(*body, "media_guid", mediaGuid)) return respInvalidParams(c);
  std::vector<std::string> paths;
  if (auto it = body->find("filepaths"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return respInvalidParams(c);
    for (const auto& p : *it) {
      if (!p.is_string()) return respInvalidParams(c);
      paths.push_back(p.get<std::string>());
    }
  }
  if (mediaGuid.empty() || paths.empty() || paths.size() > kMarkLimit) return respInvalidParams(c);
  if (!storage::GetItemMediaByGuid(mediaGuid)) return respInvalidParams(c);
  std::vector<storage::MediaStream> created;
  std::set<std::string> seen;
  for (const auto& raw : paths) {
    // Absolute NAS paths only, taken as cleaned.
    if (raw.empty() || raw.front() != '/' || raw.find('\0') != std::string::npos) continue;
    const std::string path = util::CleanPath(raw);
    // Duplicates are found after cleaning: "/a//b.srt" and "/a/b.srt" count once.
    if (!seen.insert(path).second) continue;
    if (!getLocalSubtitleFile(path, mediaGuid)) continue;
    // A file already recorded for this media is passed over, so marking it again adds no second
    // stream.
    if (storage::GetMediaStreamByMediaGuidAndTypeAndPath(mediaGuid, "subtitle", path)) continue;
    const std::string base(util::Base(path));
    const std::string ext = checkFileExt(base);
    created.push_back(
        subtitle::ByFileName(util::GenerateGuid(), mediaGuid, util::GetFileNameWithoutExt(base), ext, path));
  }
  // Reached when every path was passed over, for instance because all were marked before.
  if (created.empty()) return respError(c, -50, "no new subtitle file to mark");
  if (auto s = storage::CreateStreams(created); !s) {
    zlog::Error("mark subtitle error : {}", s.error().Text());
    return respInternalError(c);
  }
  // Only the first new stream is answered, even when several were created.
  AnswerSubtitle(c, SubtitleStreamJson(created.front()));
}

void UploadSubtitle(httpserver::Context& c) {
  // A declared length past the limit is refused before the body is read, and the connection is
  // closed because those bytes are still to come. A body without a declared length is bounded by
  // the sink below.
  if (auto length = c.ContentLength(); length && *length > kSubtitleUploadLimit) {
    c.CloseAfterAnswer();
    return respError(c, zelkerror::FileTooLarge);
  }
  const std::string mediaGuid = c.Param("media_guid");
  const std::string user = SubtitleUserGuid(c);
  // The callbacks can return only an error, so they leave the answer meant for the client here.
  std::optional<zelkerror::ZelkError> refusal;
  std::unique_ptr<ReplacingFile> file;
  std::string guid, target, name, ext;
  // The checks run in this callback, which hands back the sink, so a refused upload creates no
  // file.
  auto read = ReadMultipartFile(c, "file", [&](const MultipartFile& form) -> Expected<MultipartSink> {
    name = util::GetFileNameWithoutExt(form.FileName);
    ext = checkFileExt(form.FileName);
    if (mediaGuid.empty() || ext.empty() || !storage::GetItemMediaByGuid(mediaGuid)) {
      refusal = zelkerror::InvalidParams;
      return zelk::Fail("bad subtitle upload");
    }
    if (!storage::UserMayAccessMedia(user, mediaGuid)) {
      refusal = zelkerror::PermissionError;
      return zelk::Fail("no access to the media");
    }
    // One guid names both the stored file and the stream record created after the upload.
    guid = util::GenerateGuid();
    target = subtitle::GetFilePathAfterHash(guid, ext);
    auto created = target.empty() ? Expected<std::unique_ptr<ReplacingFile>>(zelk::Fail("no subtitle folder"))
                                  : ReplacingFile::Create(target);
    if (!created) {
      refusal = zelkerror::InternalError;
      return std::unexpected(created.error());
    }
    file = std::move(*created);
    // A text subtitle is converted whole when served: one past the bound
    // could never be.
    const std::uint64_t limit = subtitle::IsTextSubtitleExt(ext) ? SubtitleMaxBytes() : kSubtitleUploadLimit;
    // The count includes the piece at hand and is checked before the write, so the file never
    // grows past the limit. `file` and `refusal` are taken by reference and must outlive the read.
    return MultipartSink([&file, &refusal, limit, taken = std::uint64_t{0}](std::string_view bytes) mutable -> Status {
      taken += bytes.size();
      if (taken > limit) {
        refusal = zelkerror::FileTooLarge;
        return zelk::Fail("subtitle larger than " + std::to_string(limit) + " bytes");
      }
      return file->Write(bytes);
    });
  });
  // The read can succeed with `file` still null: the form then had no part named "file".
  if (!read || !file) {
    // Whatever the client still sends is not read.
    c.CloseAfterAnswer();
    zlog::Error("upload subtitle file error : {}", read ? std::string("no file") : read.error().Text());
    return respError(c, refusal.value_or(zelkerror::FileTooLarge));
  }
  // The file is committed before its record is created, so no stream points at an upload that
  // isn't complete.
  if (auto s = file->Commit(); !s) {
    zlog::Error("upload subtitle file error : {}", s.error().Text());
    return respInternalError(c);
  }
  storage::MediaStream stream = subtitle::ByFileName(guid, mediaGuid, name, ext, target);
  // Without a record nothing would ever refer to the file, so it is removed again.
  if (auto s = storage::CreateStreams({stream}); !s) {
    zlog::Error("upload subtitle file error : {}", s.error().Text());
    setting::metaUtil::DelFile(target);
    return respInternalError(c);
  }
  AnswerSubtitle(c, SubtitleStreamJson(stream));
}

}  // namespace zelk::handler
