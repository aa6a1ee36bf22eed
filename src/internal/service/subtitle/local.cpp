#include "internal/service/subtitle/local.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/textx/textx.h"
#include "infra/workerpool/guarded.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/content/content.h"
#include "internal/pkg/mediasrv/subtitle.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/polled_lock.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelklan/zelklan.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/setting/setting.h"
#include "internal/util/dirs.h"
#include "internal/util/paths.h"
#include "internal/util/storepath.h"
#include "internal/util/subtitle_files.h"
#include "internal/util/text.h"

namespace zelk::subtitle {
namespace {

constexpr std::array<std::string_view, 4> kTextSubtitleExts = {"srt", "vtt", "ass", "ssa"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSubtitleCodecExts = {{
    {"hdmv_pgs_subtitle", "sup"},
    {"subrip", "srt"},
    {"webvtt", "vtt"},
    {"ass", "ass"},
    {"ssa", "ssa"},
}};

constexpr std::int64_t kRefreshMarkMillis = 300'000;

const RE2& SubtitleNamePattern() {
  static const RE2 pattern(R"((\.|\-|\s)?([a-z\-]+|简体|繁体)?\.(default\.)?(srt|vtt|sup|ass|ssa|sub|idx)$)");
  return pattern;
}

// The extension after the last dot of the last path element, without the dot.
std::string ExtOf(std::string_view name) {
  const auto ext = util::Ext(name);
  return ext.empty() ? std::string() : std::string(ext.substr(1));
}

// A fresh subtitle record: the defaults every producer starts from.
storage::MediaStream NewSubtitleRecord(const std::string& guid, const std::string& mediaGuid) {
  const std::int64_t now = clock::NowMillis();
  storage::MediaStream s;
  s.Guid = guid;
  s.MediaGuid = mediaGuid;
  s.CodecType = "subtitle";
  s.IsExternal = 1;
  s.Status = 1;
  s.Ext1 = 1;
  s.CreateTime = now;
  s.UpdateTime = now;
  return s;
}

// The language of a subtitle file from its name (`named`, extension
// included), else from its content for text formats, else unknown.
std::string LanguageOf(const std::string& named, const std::string& ext, const std::string& path) {
  std::string token;
  std::string lan;
  if (RE2::PartialMatch(named, SubtitleNamePattern(), nullptr, &token)) lan = GetSubtitleLan(token);
  if (lan.empty() && IsTextSubtitleExt(ext)) {
    if (auto info = content::GetLangInfoByPath(path); info && info->Lang != "und") {
      lan = info->Lang.size() > 3 ? info->Lang.substr(0, 2) : info->Lang;
    }
  }
  return lan.empty() ? zelklan::kUnknown : lan;
}

std::pair<std::string, std::string> InternalName(const storage::ItemMedia& media, const storage::MediaStream& stream,
                                                 bool nameWithoutGuid) {
  const std::string ext = SubtitleCodecExt(stream.CodecName);
  if (ext.empty()) {
    zlog::Error("extra {} subtitle error, codec name {} not support", stream.Guid, stream.CodecName);
    return {};
  }
  std::string base = media.Guid;
  if (base.empty() && nameWithoutGuid) base = util::GetFileNameWithoutExt(media.Path);
  const std::string lan = stream.Language == zelklan::kUnknown ? "unknown" : stream.Language;
  return {fmt::format("{}.{}.internal.{}.{}", base, stream.Index, lan, ext), ext};
}

}  // namespace

bool IsSubtitleFileExt(std::string_view ext) {
  return util::IsSubtitleFileExt(ext);
}
bool IsTextSubtitleExt(std::string_view ext) {
  return std::ranges::find(kTextSubtitleExts, ext) != kTextSubtitleExts.end();
}
bool IsBitmapSubtitleCodec(std::string_view codec) {
  return codec == "hdmv_pgs_subtitle";
}

std::string SubtitleCodecExt(std::string_view codec) {
  for (const auto& [c, e] : kSubtitleCodecExts)
    if (c == codec) return std::string(e);
  return {};
}

std::string SubtitleExtCodec(std::string_view ext) {
  for (const auto& [c, e] : kSubtitleCodecExts)
    if (e == ext) return std::string(c);
  return std::string(ext);
}

std::string GetSubtitleLan(const std::string& token) {
  if (token.empty()) return {};
  const std::string t = textx::AsciiLower(token);
  if (t == "简体" || t == "繁体") return "chi";
  for (std::string_view mark : {"zh&en", "zh-tw", "zh-hk", "chs"})
    if (t.find(mark) != std::string::npos) return "chi";
  // The tag table answers the tag itself when it does not know it.
  if (const std::string code = zelklan::RFC1766ToISO6392(t); code != t && code != zelklan::kUnknown) return code;
  for (const char* kind : {"iso6392", "iso6391"}) {
    for (const auto& kv : clouditem::GetLanKV("en", kind))
      if (textx::AsciiLower(kv.key) == t || textx::AsciiLower(kv.value) == t) return kv.key;
  }
  return t;
}

namespace {

// The subtitle file's name lowered, and the length of the video's base name
// lowered the same way, when the rule gives the file to the video. Lowering
// may change a name's length in bytes ("\u212A" becomes "k"), so the name
// is only ever cut by that length in its lowered form, which begins with the
// lowered base name.
struct Lowered {
  std::string name;
  std::size_t baseSize;
};
std::optional<Lowered> LowerIfTaken(std::string_view videoFileName, std::string_view subtitleFileName) {
  const std::string base = util::Lower(util::GetFileNameWithoutExt(std::string(videoFileName)));
  std::string lower = util::Lower(subtitleFileName);
  if (!lower.starts_with(base) || !IsSubtitleFileExt(ExtOf(lower))) return std::nullopt;
  return Lowered{std::move(lower), base.size()};
}

// The record of the subtitle file `name` of `dir` for the video named
// `videoFileName`; none when the rule does not give it the file or the file
// does not lie inside a library.
std::optional<storage::MediaStream> BesideRecord(const std::string& mediaGuid, const std::string& dir,
                                                 const std::string& videoFileName, const std::string& name) {
  const auto taken = LowerIfTaken(videoFileName, name);
  if (!taken) return std::nullopt;
  const std::string& lower = taken->name;
  const std::string ext = ExtOf(lower);
  const std::string rest = lower.substr(taken->baseSize);
  std::string title = rest.substr(0, rest.size() - ext.size() - 1);
  if (title.size() >= 2 && (title[0] == '.' || title[0] == '-' || title[0] == '_')) title.erase(0, 1);

  // A link planted as a subtitle must not make any file readable by name;
  // the listing may be older than the file's removal.
  if (!setting::LibraryFileInside(dir + "/" + name) || util::PathNotExist(dir + "/" + name)) return std::nullopt;
  auto s = NewSubtitleRecord(util::GenerateGuid(), mediaGuid);
  s.FilePath = dir + "/" + name;
  s.OriginFilename = name;
  s.Title = title;
  s.PixFmt = ext;
  s.IsDefault = lower.find("default") != std::string::npos ? 1 : 0;
  s.CodecName = SubtitleExtCodec(ext);
  s.Language = LanguageOf(rest, ext, s.FilePath);
  return s;
}

}  // namespace

bool TakesSubtitleFile(std::string_view videoFileName, std::string_view subtitleFileName) {
  return LowerIfTaken(videoFileName, subtitleFileName).has_value();
}

bool FoundBeside(const storage::MediaStream& s) {
  if (s.CodecType != "subtitle" || s.IsExternal != 1 || s.FilePath.empty()) return false;
  if (!IsSubtitleFileExt(ExtOf(textx::AsciiLower(s.OriginFilename)))) return false;
  const std::string meta = setting::GetMetaDir();
  return meta.empty() || !util::IsSubdirectoryOf(s.FilePath, meta);
}

std::vector<storage::MediaStream> GetSubtitleFileList(const std::string& mediaGuid, const std::string& dir,
                                                      const std::string& fileName) {
  const auto names = zelkcache::ReadDirGetFileNames(dir);
  if (names.empty()) {
    zlog::Error("read dir {} error", dir);
    return {};
  }
  std::vector<storage::MediaStream> out;
  for (const auto& name : names) {
    if (auto s = BesideRecord(mediaGuid, dir, fileName, name)) out.push_back(std::move(*s));
  }
  return out;
}

// A refresh looked beside the file lately; a moved file's new folder has not been.
const zelkcache::KeyFamily kRefreshMarkKeys{"RefreshSubtitle", zelkcache::KeyedBy::Media};

namespace {

struct FolderVideo {
  std::string mediaGuid;
  std::string fileName;
};

// One folder matched again: the videos judged (present in the folder), the
// listing, and the found-beside rows to judge (the videos' own and any that
// just followed a file into the folder).
struct FolderMatch {
  std::string dir;
  std::vector<std::string> names;
  std::vector<FolderVideo> videos;
  std::vector<storage::MediaStream> rows;
  // Paths each video already holds through a row the rule does not govern
  // (a marked file): the rule adds no second row for them.
  std::map<std::string, std::set<std::string>> heldOther;
  // Rows that just followed their file: one that nobody takes goes.
  std::set<std::string> moved;
  // A row of a judged video whose file lies in another folder stays (its
  // file may be on its way after the video).
  bool keepAway = false;
  // The video that just moved and its old path: the rows its old name took
  // stay while their files may still follow it (a renamed pair of video and
  // subtitle keeps its row and the row's guid), and it gains no row while a
  // file its old name took is gone (on its way to its new name).
  std::string movedMedia{};
  std::string movedFrom{};
};

// Applies the rule to the folder; answers the media whose rows changed.
std::set<std::string> ApplyRule(FolderMatch m) {
  std::set<std::string> changed;
  const std::set<std::string> listed(m.names.begin(), m.names.end());
  std::map<std::string, const FolderVideo*> byGuid;
  for (const auto& v : m.videos) byGuid.emplace(v.mediaGuid, &v);
  std::map<std::string, std::set<std::string>> held = std::move(m.heldOther);

  struct Spare {
    storage::MediaStream row;
    bool droppable;
  };
  std::vector<Spare> spares;
  std::set<std::string> seen;
  const auto [fromDir, fromName] = util::GetFileDirAndName(m.movedFrom);
  // A row of the moved video that its old name took, in its old folder.
  const auto takenBefore = [&](const storage::MediaStream& row, const std::string& rowDir, const std::string& name) {
    return !m.movedMedia.empty() && row.MediaGuid == m.movedMedia && rowDir == fromDir &&
           TakesSubtitleFile(fromName, name);
  };
  bool awaited = false;
  for (auto& row : m.rows) {
    if (!FoundBeside(row) || !seen.insert(row.Guid).second) continue;
    const auto [rowDir, name] = util::GetFileDirAndName(row.FilePath);
    const bool here = rowDir == m.dir;
    // A file that is gone is the data check's (or its move's) to settle.
    if (here ? !listed.contains(name) : util::PathNotExist(row.FilePath)) {
      awaited = awaited || takenBefore(row, rowDir, name);
      continue;
    }
    if (auto v = byGuid.find(row.MediaGuid); v != byGuid.end()) {
      if (here && (TakesSubtitleFile(v->second->fileName, name) || takenBefore(row, rowDir, name)) &&
          held[row.MediaGuid].insert(row.FilePath).second)
        continue;
      if (m.keepAway && !here && !m.moved.contains(row.Guid)) continue;
      spares.push_back({std::move(row), true});
      continue;
    }
    // A row of a video elsewhere that followed its file here: it may go to a
    // video of this folder, and goes when none takes it, unless its video is
    // itself on its way (not where its row says).
    auto holder = storage::GetItemMediaByGuid(row.MediaGuid);
    if (!holder || util::PathNotExist(holder->Path)) continue;
    const auto [holderDir, holderName] = util::GetFileDirAndName(holder->Path);
    if (holderDir == rowDir && TakesSubtitleFile(holderName, name)) continue;
    const bool droppable = m.moved.contains(row.Guid);
    spares.push_back({std::move(row), droppable});
  }

  const auto forget = [&](const std::string& mediaGuid, const std::string& streamGuid) {
    RemoveConverted(mediaGuid, streamGuid);
    changed.insert(mediaGuid);
  };
  std::vector<storage::MediaStream> created;
  for (const auto& v : m.videos) {
    if (awaited && v.mediaGuid == m.movedMedia) continue;
    for (const auto& name : m.names) {
      const std::string path = m.dir + "/" + name;
      if (!TakesSubtitleFile(v.fileName, name) || held[v.mediaGuid].contains(path)) continue;
      auto record = BesideRecord(v.mediaGuid, m.dir, v.fileName, name);
      if (!record) continue;
      held[v.mediaGuid].insert(path);
      auto spare = std::ranges::find_if(spares, [&](const Spare& s) { return s.row.FilePath == path; });
      if (spare == spares.end()) {
        created.push_back(std::move(*record));
        changed.insert(v.mediaGuid);
        continue;
      }
      // The row follows its file to the video that takes it now, so a
      // subtitle chosen by its id stays chosen; it is described afresh
      // against its new video's name.
      const storage::MediaStream& row = spare->row;
      zlog::Info("subtitle {} of media {} goes to media {}", path, row.MediaGuid, v.mediaGuid);
      db::ChangeSet set{{"media_guid", db::Value(v.mediaGuid)},
                        {"title", db::Value(record->Title)},
                        {"origin_filename", db::Value(record->OriginFilename)},
                        {"language", db::Value(record->Language)},
                        {"is_default", db::Value(record->IsDefault)},
                        {"update_time", db::Value(clock::NowMillis())}};
      if (auto r = storage::UpdateStream(set, row.Guid); !r) {
        zlog::Error("move subtitle row {} error : {}", row.Guid, r.error().Text());
      } else {
        forget(row.MediaGuid, row.Guid);
        changed.insert(v.mediaGuid);
      }
      spares.erase(spare);
    }
  }
  for (const auto& spare : spares) {
    if (!spare.droppable) continue;
    zlog::Info("subtitle {} no longer belongs to media {}, drop its row", spare.row.FilePath, spare.row.MediaGuid);
    if (auto r = storage::DelStreamByGuid(spare.row.Guid); !r) {
      zlog::Error("drop subtitle row {} error : {}", spare.row.Guid, r.error().Text());
      continue;
    }
    forget(spare.row.MediaGuid, spare.row.Guid);
  }
  if (!created.empty()) {
    const auto count = created.size();
    if (auto r = storage::CreateStreams(std::move(created)); r) {
      zlog::Info("media: append subtitle stream count: {}", count);
    } else {
      zlog::Error("append subtitle streams error : {}", r.error().Text());
    }
  }
  return changed;
}

// The rows of the videos, split into those the rule governs and the paths
// the others hold.
void TakeRows(FolderMatch& m, std::vector<storage::MediaStream> rows) {
  for (auto& row : rows) {
    if (row.CodecType != "subtitle") continue;
    if (FoundBeside(row)) {
      m.rows.push_back(std::move(row));
    } else if (!row.FilePath.empty()) {
      m.heldOther[row.MediaGuid].insert(row.FilePath);
    }
  }
}

void ForgetChanged(const std::set<std::string>& media) {
  for (const auto& guid : media) {
    zelkcache::ForgetMedia(guid);  // the refresh mark with the rest
    if (auto row = storage::GetItemMediaByGuid(guid)) zelkcache::ForgetItem(row->ItemGuid);
  }
}

keylock::Handle FolderLock(const std::string& dir) {
  return keylock::LockNamed("subtitle-folder-" + dir);
}

}  // namespace

void Refresh(const std::string& mediaGuid, const std::string& dir, const std::string& fileName, RefreshMode mode) {
  const std::string key = kRefreshMarkKeys.Key(mediaGuid);
  const std::string folder = util::CleanPath(dir);
  auto lock = FolderLock(folder);
  if (mode == RefreshMode::IfUnmarked && zelkcache::Has(key)) {
    zlog::Debug("cache hit for key: {}, skip", key);
    return;
  }
  // Only the scan drops the rows of files in other folders: a play or probe
  // may come between a video's move and its subtitle's.
  FolderMatch m{
      .dir = folder, .names = zelkcache::ReadDirGetFileNames(folder), .keepAway = mode == RefreshMode::IfUnmarked};
  if (m.names.empty()) zlog::Error("read dir {} error", folder);
  m.videos.push_back({.mediaGuid = mediaGuid, .fileName = fileName});
  TakeRows(m, storage::GetMediaStreamByMediaGuidAndType(mediaGuid, "subtitle"));
  ForgetChanged(ApplyRule(std::move(m)));
  static zelkcache::BoundedMarks marks(kMaxRefreshMarks);
  marks.Set(key, std::chrono::milliseconds(kRefreshMarkMillis));
}

void RematchAfterMove(const std::string& oldPath, const std::string& newPath, const std::string& movedMedia,
                      const std::vector<std::string>& movedRows) {
  std::vector<std::string> dirs{util::GetFileDirAndName(util::CleanPath(newPath)).first};
  if (auto old = util::GetFileDirAndName(util::CleanPath(oldPath)).first; old != dirs.front()) dirs.push_back(old);
  std::vector<storage::MediaStream> moved;
  for (const auto& guid : movedRows)
    if (auto row = storage::GetMediaStreamByGuid(guid)) moved.push_back(std::move(*row));
  std::set<std::string> changed;
  for (const auto& dir : dirs) {
    auto lock = FolderLock(dir);
    zelkcache::ForgetDirListing(dir);
    FolderMatch m{.dir = dir,
                  .names = zelkcache::ReadDirGetFileNames(dir),
                  .keepAway = true,
                  .movedMedia = movedMedia,
                  .movedFrom = util::CleanPath(oldPath)};
    std::vector<std::string> guids;
    for (const auto& media : storage::GetMediaListByDir(dir)) {
      if (util::PathNotExist(media.Path)) continue;  // on its way: its own move matches it
      m.videos.push_back(
          {.mediaGuid = media.Guid, .fileName = std::string(util::GetFileDirAndName(media.Path).second)});
      guids.push_back(media.Guid);
    }
    if (!guids.empty()) TakeRows(m, storage::GetMediaStreamByMediaGuids(guids, {"subtitle"}));
    for (const auto& row : moved) {
      if (util::GetFileDirAndName(row.FilePath).first != dir) continue;
      // Read again: the other folder's pass may have given it away.
      if (auto fresh = storage::GetMediaStreamByGuid(row.Guid)) m.rows.push_back(std::move(*fresh));
      m.moved.insert(row.Guid);
    }
    changed.merge(ApplyRule(std::move(m)));
  }
  ForgetChanged(changed);
}

storage::MediaStream ByFileName(const std::string& guid, const std::string& mediaGuid, const std::string& fileName,
                                const std::string& ext, const std::string& filePath) {
  const std::string lower = textx::AsciiLower(fileName);
  auto s = NewSubtitleRecord(guid, mediaGuid);
  s.FilePath = filePath;
  s.OriginFilename = lower;
  s.Title = std::string(util::Base(lower));
  s.PixFmt = ext;
  s.IsDefault = lower.find("default") != std::string::npos ? 1 : 0;
  s.CodecName = SubtitleExtCodec(ext);
  s.Language = LanguageOf(lower, ext, filePath);
  return s;
}

std::pair<std::string, std::string> GetInternalSubtitleFilename(const storage::ItemMedia& media,
                                                                const storage::MediaStream& stream) {
  return InternalName(media, stream, false);
}

std::pair<std::string, std::string> finder::GetInternalSubtitleFilename(const storage::ItemMedia& media,
                                                                        const storage::MediaStream& stream) {
  return InternalName(media, stream, true);
}

std::string GetSubtitleBaseDir() {
  const std::string meta = setting::GetMetaDir();
  return meta.empty() ? std::string() : meta + "/subtitle";
}

std::string GetFilePathAfterHash(const std::string& name, const std::string& ext) {
  const bool plainExt =
      !ext.empty() && std::ranges::all_of(ext, [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  const std::string base = GetSubtitleBaseDir();
  const std::string hashed = util::GetHashFilePathTheSame(name);
  if (!plainExt || base.empty() || hashed.empty()) return {};
  return base + hashed + "." + ext;
}

namespace {

// Guids become file names here: nothing but letters, digits, "-" and "_".
bool PlainName(std::string_view name) {
  return !name.empty() && name.size() <= 128 &&
         std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Copies the open file into a new file at `target` (mode 0600), a piece at
// a time.
Status CopyOpened(const util::OpenedFile& from, const std::string& target) {
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return Fail(std::string("create ") + target + ": " + std::strerror(errno));
  std::vector<char> buffer(std::size_t{1} << 20);
  Status status;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from.Fd(), buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = Fail(std::string("read subtitle: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        status = Fail(std::string("write ") + target + ": " + std::strerror(errno));
        break;
      }
      done += w;
    }
    if (!status) break;
    at += n;
  }
  if (::close(out) != 0 && status) status = Fail(std::string("write ") + target + ": " + std::strerror(errno));
  return status;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::string ConvertedSubtitleDir(const std::string& mediaGuid) {
  const std::string base = GetSubtitleBaseDir();
  if (base.empty() || !PlainName(mediaGuid)) return {};
  return base + "/converted/" + mediaGuid;
}

void RemoveConverted(const std::string& mediaGuid, const std::string& streamGuid) {
  const std::string dir = ConvertedSubtitleDir(mediaGuid);
  if (dir.empty()) return;
  std::error_code ec;
  if (streamGuid.empty()) {
    std::filesystem::remove_all(dir, ec);
    if (ec) zlog::Error("remove converted subtitles {}: {}", dir, ec.message());
    return;
  }
  const std::string prefix = streamGuid + ".";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) RemoveQuietly(entry.path().string());
  }
}

Expected<std::string> ConvertFormat(const storage::MediaStream& stream, const util::OpenedFile& source,
                                    const std::string& format, std::chrono::milliseconds pause) {
  // Only text formats can be written from another text format; the format
  // also becomes part of a file name, so nothing else may pass.
  if (!IsTextSubtitleExt(format) || !IsTextSubtitleExt(stream.PixFmt)) {
    return Fail(fmt::format("format {} not support", format));
  }
  const std::string dir = ConvertedSubtitleDir(stream.MediaGuid);
  if (dir.empty() || !PlainName(stream.Guid)) return Fail("no folder for converted subtitles");
  const std::string version = fmt::format("{}.{}.{}", stream.Guid, source.Size(), source.ModTimeNanos());
  const std::string output = fmt::format("{}/{}.{}", dir, version, format);
  auto lock = keylock::LockNamed("subtitle-convert-" + output);
  std::error_code ec;
  if (std::filesystem::is_regular_file(output, ec)) return output;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + dir + ": " + ec.message());
  // The media service reads a copy of what was opened and writes beside it;
  // the answer takes the final name only once it is whole.
  const std::string copy = fmt::format("{}/{}.source.{}", dir, version, stream.PixFmt);
  const std::string partial = fmt::format("{}/{}.part.{}", dir, version, format);
  struct Leftovers {
    std::string copy, partial;
    ~Leftovers() {
      RemoveQuietly(copy);
      RemoveQuietly(partial);
    }
  } leftovers{copy, partial};
  if (auto s = CopyOpened(source, copy); !s) return std::unexpected(s.error());
  for (int tries = 0; tries < 11; ++tries) {
    const auto progress = mediasrv::ConvertSubtitle(copy, partial);
    if (!progress.ok) return Fail("convert failed");
    if (progress.percent == 100) {
      if (!std::filesystem::is_regular_file(partial, ec)) return Fail("convert failed");
      std::filesystem::rename(partial, output, ec);
      if (ec) return Fail("convert failed: " + ec.message());
      // Copies of earlier versions of the file in this format are stale.
      const std::string prefix = stream.Guid + ".";
      const std::string suffix = "." + format;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix) && entry.path().string() != output) {
          RemoveQuietly(entry.path().string());
        }
      }
      return output;
    }
    if (tries < 10) {
      zlog::Debug("convert subtitle file from {} to {} try count {} and wait", stream.FilePath, output, tries);
      std::this_thread::sleep_for(pause);
    }
  }
  return Fail("time out");
}

void CheckSubtitleExtraResult(std::int64_t giveUp) {
  for (const auto& mediaGuid : storage::GetDistinctMediaGuidListByTypeAndStatus("subtitle", 2)) {
    const auto streams = storage::GetMediaStreamByStatusAndType(mediaGuid, 2, "subtitle");
    if (streams.empty()) continue;
    std::vector<mediasrv::SubtitleOutputFile> outputs;
    std::vector<std::string> guids;
    for (const auto& s : streams) {
      outputs.push_back({.Index = s.Index, .Filename = s.FilePath, .Guid = {}});
      guids.push_back(s.Guid);
    }
    const std::int64_t started = streams.back().CreateTime;
    const auto media = storage::GetItemMediaByGuid(mediaGuid);
    if (!media) {
      // Rows of a media file that is gone must not hold up every other
      // media's extraction, so only this one is passed over.
      zlog::Error("media guid {} can not be found.....", mediaGuid);
      continue;
    }
    auto lock = zelkcache::GetLock("subtitle-extra-" + mediaGuid);
    // Each pass hands the name over afresh, so each is judged; a refused
    // file's tracks fail as an extraction that failed.
    auto handed = setting::JudgeHandOver(media->Path, setting::HandOverGrant::NotAsked);
    const auto result = handed ? mediasrv::BatchExtraSubtitle(*handed, outputs) : mediasrv::TaskProgress{};
    zlog::Info("monitor subtitle {} result: {} {}", fmt::join(guids, ","), result.ok, result.percent);
    if (result.ok && result.percent == 100) {
      (void)storage::BatchUpdateStream({{"status", db::Value(std::int64_t{1})}, {"ext1", db::Value(std::int64_t{1})}},
                                       guids);
    } else if (!result.ok || clock::NowMillis() - started > giveUp) {
      (void)storage::BatchUpdateStream({{"status", db::Value(std::int64_t{1})}, {"ext1", db::Value(std::int64_t{0})}},
                                       guids);
    }
  }
}

struct ExtractionMonitor::Impl {
  explicit Impl(MonitorTiming t) : timing(t) {}
  const MonitorTiming timing;
  std::mutex mu;
  std::condition_variable_any wake;
  std::jthread thread;
};

ExtractionMonitor::ExtractionMonitor(MonitorTiming timing) : impl_(std::make_unique<Impl>(timing)) {
  impl_->thread = std::jthread([impl = impl_.get()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(impl->mu);
        if (impl->wake.wait_for(lock, stop, impl->timing.interval, [] { return false; })) break;
      }
      if (stop.stop_requested()) break;
      workerpool::RunGuarded("subtitle scraper monitor",
                             [impl] { CheckSubtitleExtraResult(impl->timing.giveUpMillis); });
    }
  });
}

ExtractionMonitor::~ExtractionMonitor() {
  impl_->thread.request_stop();
  impl_->thread.join();
}

}  // namespace zelk::subtitle
