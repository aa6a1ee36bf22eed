/*
 * Fills in-memory records from a scan message, the clock and the file system, encodes optional
 * metadata as JSON text, and searches a path upwards for a Blu-ray folder. The item builder leaves
 * the media half to GetDefaultItemMedia and then ties the two by guid; GetDefaultMediaStream takes
 * the finished media record and points to its guid in the same way. A birth time that cannot be
 * had becomes a fixed number, and an encoding error becomes an empty text with a log line.
 */
#include "internal/common/item_record.h"

#include <time.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/file/file.h"
#include "internal/storage/media_file.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::common {
namespace {

// Cuts to whole milliseconds toward zero; times before 1970 come out negative.
std::int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The local calendar date of `t` as "YYYY-MM-DD".
std::string LocalDate(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // localtime_r writes to the caller's buffer, where localtime would share one between threads. A
  // time it cannot convert gives an empty date.
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 5 become "2021-06".
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::int64_t BirthTimeMillis(const std::string& path) {
  std::optional<std::chrono::system_clock::time_point> birth = file::GetBirthTime(path);
  if (!birth) return 0;
  // A present but default time point means that the file was examined and has no birth time; it
  // must stay distinct from the 0 for a file that could not be examined.
  if (*birth == std::chrono::system_clock::time_point{}) return kNoBirthTime;
  return Millis(*birth);
}

// The name is tested first, so an image needs no look at the file system.
bool IsDiscImageOrFolder(const std::string& path) {
  return path.ends_with(".iso") || util::IsDir(path);
}

// Invalid UTF-8 is written as U+FFFD instead of failing the whole text.
std::string Dump(const nlohmann::json& value) {
  // Indent -1 gives a single line, and false leaves non-ASCII characters as UTF-8 instead of
  // escaping them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::pair<storage::Item, storage::ItemMedia> GetDefaultItemAndItemMedia(const MediaFileMessage& msg) {
  const std::int64_t now = clock::NowMillis();
  storage::Item item;
  item.Guid = util::GenerateGuid();
  item.Path = msg.Path;
  item.Dir = storage::ItemDirOf(msg.Path);
  item.ReleaseDate = LocalDate(msg.FileInfo.modTime);
  item.FetchStatus = 3;
  item.CreateTime = now;
  item.UpdateTime = now;

  // Works on a copy because the message is const and the status must be cleared before the media
  // record is built from it.
  MediaFileMessage withoutStatus = msg;
  withoutStatus.RecognitionStatus = 0;
  storage::ItemMedia media = GetDefaultItemMedia(withoutStatus);
  // Must precede the return, which moves the item and its guid away.
  media.ItemGuid = item.Guid;
  return {std::move(item), std::move(media)};
}

storage::ItemMedia GetDefaultItemMedia(const MediaFileMessage& msg) {
  const std::int64_t now = clock::NowMillis();
  storage::ItemMedia media;
  media.Guid = util::GenerateGuid();
  media.Path = msg.Path;
  media.Size = msg.Size;
  media.FileHash = msg.FileHash;
  media.ModTime = Millis(msg.FileInfo.modTime);
  media.CreateTime = now;
  media.UpdateTime = now;
  media.FileBirthTime = BirthTimeMillis(msg.Path);
  media.RecognitionStatus = msg.RecognitionStatus;
  media.Type = IsDiscImageOrFolder(msg.Path) ? 2 : 1;
  // Without cloud data these fields keep the defaults of ItemMedia.
  if (msg.CloudStorage) {
    media.CloudStorageType = msg.CloudStorage->CloudStorageType;
    media.MountPath = msg.CloudStorage->MountPath;
    media.Fid = msg.CloudStorage->Fid;
    media.PickCode = msg.CloudStorage->PickCode;
    media.ContentHash = msg.CloudStorage->ContentHash;
  }
  return media;
}

storage::MediaStream GetDefaultMediaStream(const storage::ItemMedia& media) {
  const std::int64_t now = clock::NowMillis();
  storage::MediaStream stream;
  stream.Guid = util::GenerateGuid();
  stream.MediaGuid = media.Guid;
  stream.CodecType = "video";
  stream.Ext1 = -1;
  stream.CreateTime = now;
  stream.UpdateTime = now;
  return stream;
}

std::string GetPinYinString(const std::optional<std::map<std::string, std::vector<std::string>>>& pinyin) {
  if (!pinyin) return {};
  try {
    return Dump(nlohmann::json(*pinyin));
  } catch (const std::exception& e) {
    zlog::Error("marshal pinyin error : {}, {} keys", e.what(), pinyin->size());
    return {};
  }
}

std::string GetAlternativeTitlesString(const std::optional<clouditem::AlternativeTitles>& titles) {
  if (!titles) return {};
  nlohmann::json list = nlohmann::json::array();
  for (const clouditem::AlternativeTitle& t : titles->titles) {
    // The nested braces form one JSON object with three keys, appended as a single array element.
    list.push_back({{"iso_3166_1", t.iso_3166_1}, {"title", t.title}, {"type", t.type}});
  }
  try {
    return Dump(nlohmann::json{{"titles", std::move(list)}});
  } catch (const std::exception& e) {
    // Logs the count from the input, since the list may already have been moved from.
    zlog::Error("marshal alternative titles error : {}, {}", e.what(), titles->titles.size());
    return {};
  }
}

// Climbs one folder at a time, so the BDMV folder nearest to the file wins.
// "/m/Film/BDMV/STREAM/00001.m2ts" passes STREAM, reaches "/m/Film/BDMV" and returns "/m/Film".
// The slash in the compared ending keeps "MyBDMV" from matching, and also a relative path that
// starts with "BDMV".
std::string GetBDMVParentDir(std::string_view path) {
  std::string current(path);
  while (!current.empty() && current != "/" && current != ".") {
    if (current.ends_with("/BDMV")) return storage::DirOfPath(current);
    std::string parent = storage::DirOfPath(current);
    // A parent equal to the path means there is nowhere further to climb; without this the loop
    // would not end.
    if (parent == current) break;
    current = std::move(parent);
  }
  return {};
}

}  // namespace zelk::common
