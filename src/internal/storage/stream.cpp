/*
 * Reads and writes the stream and property rows of media files. Readers build a select, run it
 * through kit and map the rows to records; many log a failure and answer with an empty result
 * instead of an error. Writers take the library's write lock. Where a change of stream rows can
 * move an item's newest video duration, the derived list columns are refreshed in the same
 * transaction, so a new way of writing streams must do that too. The affected files have to be
 * known before a row is moved or deleted, as the row is what links a stream to its file.
 */
#include "internal/storage/stream.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <numeric>

#include "infra/zlog/zlog.h"
#include "internal/model/resolutiontype/resolutiontype.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Col;
using db::Value;
using S = MediaStream;

// Names the table lacks are dropped, since column names become part of the statement's text and
// cannot be bound as values. If none is left the select stays as it was: {"guid", "nope;"} reads
// guid, {"nope;"} leaves the columns alone.
void ApplyColumns(db::Select& q, const SqlLimitReq& req) {
  std::vector<std::string> cols;
  for (const auto& c : req.Columns) {
    if (q.Table().Has(c)) cols.push_back(c);
  }
  if (!cols.empty()) q.Columns(std::move(cols));
}

// A file's streams in the order they were written, whatever index a read
// goes through: the tie-break of every stream list.
constexpr db::Sql kStreamOrder = "rowid";

// The record's order, "update_time DESC" when it names none; no paging.
void ApplyOrder(db::Select& q, const SqlLimitReq& req) {
  // A copy is ordered because Apply writes the checked sort fields back into its record, and the
  // caller's must not change. Page size 0 switches paging off, and the cleared columns leave that
  // choice to ApplyColumns.
  SqlLimitReq order = req;
  order.PageSize = 0;
  order.Columns.clear();
  order.Apply(q);
}

}  // namespace

// Ties each column to its record field for both reading and inserting. Two fields of the same type
// swapped here would still compile and store data under the wrong column. The static is built on
// the first call, safely across threads, and the reference stays valid afterwards.
const db::Mapping<MediaStream>& MediaStreamMapping() {
  static const db::Mapping<MediaStream> m(tables::MediaStream(), {Col("guid", &S::Guid),
                                                                  Col("title", &S::Title),
                                                                  Col("media_guid", &S::MediaGuid),
                                                                  Col("codec_name", &S::CodecName),
                                                                  Col("codec_type", &S::CodecType),
                                                                  Col("color_range", &S::ColorRange),
                                                                  Col("profile", &S::Profile),
                                                                  Col("index", &S::Index),
                                                                  Col("width", &S::Width),
                                                                  Col("height", &S::Height),
                                                                  Col("coded_width", &S::CodedWidth),
                                                                  Col("coded_height", &S::CodedHeight),
                                                                  Col("display_aspect_ratio", &S::DisplayAspectRatio),
                                                                  Col("pix_fmt", &S::PixFmt),
                                                                  Col("level", &S::Level),
                                                                  Col("color_space", &S::ColorSpace),
                                                                  Col("color_transfer", &S::ColorTransfer),
                                                                  Col("color_primaries", &S::ColorPrimaries),
                                                                  Col("dv_profile", &S::DvProfile),
                                                                  Col("refs", &S::Refs),
                                                                  Col("rotation", &S::Rotation),
                                                                  Col("r_frame_rate", &S::RFrameRate),
                                                                  Col("avg_frame_rate", &S::AvgFrameRate),
                                                                  Col("time_base", &S::TimeBase),
                                                                  Col("start_pts", &S::StartPts),
                                                                  Col("start_time", &S::StartTime),
                                                                  Col("duration_pts", &S::DurationPts),
                                                                  Col("duration", &S::Duration),
                                                                  Col("is_default", &S::IsDefault),
                                                                  Col("forced", &S::Forced),
                                                                  Col("bps", &S::Bps),
                                                                  Col("language", &S::Language),
                                                                  Col("channels", &S::Channels),
                                                                  Col("sample_rate", &S::SampleRate),
                                                                  Col("bits_per_raw_sample", &S::BitsPerRawSample),
                                                                  Col("is_external", &S::IsExternal),
                                                                  Col("channel_layout", &S::ChannelLayout),
                                                                  Col("create_time", &S::CreateTime),
                                                                  Col("update_time", &S::UpdateTime),
                                                                  Col("resolution_type", &S::ResolutionType),
                                                                  Col("audio_type", &S::AudioType),
                                                                  Col("color_range_type", &S::ColorRangeType),
                                                                  Col("bit_depth", &S::BitDepth),
                                                                  Col("progressive", &S::Progressive),
                                                                  Col("origin_filename", &S::OriginFilename),
                                                                  Col("filepath", &S::FilePath),
                                                                  Col("source_id", &S::SourceId),
                                                                  Col("source", &S::Source),
                                                                  Col("zelk_id", &S::ZelkId),
                                                                  Col("release", &S::Release),
                                                                  Col("uploader", &S::Uploader),
                                                                  Col("status", &S::Status),
                                                                  Col("ext1", &S::Ext1),
                                                                  Col("container_format", &S::ContainerFormat),
                                                                  Col("is_bluray", &S::IsBluray),
                                                                  Col("key_frame_interval", &S::KeyFrameInterval)});
  return m;
}

// Built once like the stream mapping, and used both to read a property and to insert a file's new
// ones.
const db::Mapping<MediaProperty>& MediaPropertyMapping() {
  static const db::Mapping<MediaProperty> m(
      tables::MediaProperty(), {Col("media_guid", &MediaProperty::MediaGuid), Col("category", &MediaProperty::Category),
                                Col("content", &MediaProperty::Content), Col("update_time", &MediaProperty::UpdateTime),
                                Col("create_time", &MediaProperty::CreateTime)});
  return m;
}

// Compares by rank rather than by the resolution's text, with the same measure as Sort. An index
// past the end makes at() throw std::out_of_range.
bool ResolutionSortVideoStream::Less(std::size_t i, std::size_t j) const {
  return resolutiontype::Rank(streams_.at(i).ResolutionType) < resolutiontype::Rank(streams_.at(j).ResolutionType);
}

// Lowest rank first, so the highest resolution ends up last. The sort is stable: two streams of
// equal rank keep the order they came in.
void ResolutionSortVideoStream::Sort() {
  std::stable_sort(streams_.begin(), streams_.end(), [](const MediaStream& a, const MediaStream& b) {
    return resolutiontype::Rank(a.ResolutionType) < resolutiontype::Rank(b.ResolutionType);
  });
}

std::optional<MediaStream> GetMediaStreamByGuid(const std::string& guid) {
  db::Select q(tables::MediaStream());
  q.Where("guid = ?", {Value(guid)});
  return kit::First(MediaStreamMapping(), q.OrderByFirst());
}

// Both values must match, so a zelk_id that also occurs under another media file is not picked up
// from there.
std::optional<MediaStream> GetMediaStreamByMediaGuidAndZelkId(const std::string& mediaGuid, const std::string& zelkId) {
  db::Select q(tables::MediaStream());
  q.Where("media_guid = ? and zelk_id = ?", {Value(mediaGuid), Value(zelkId)});
  return kit::First(MediaStreamMapping(), q.OrderByFirst());
}

// Answers one stream even if the file has several video streams; UpdateVideoStreamByMediaGuid, by
// contrast, changes them all.
std::optional<MediaStream> GetVideoStreamByMediaGuid(const std::string& mediaGuid) {
  db::Select q(tables::MediaStream());
  q.Where("media_guid = ? and codec_type = ?", {Value(mediaGuid), Value(std::string("video"))});
  return kit::First(MediaStreamMapping(), q.OrderByFirst());
}

std::optional<MediaStream> GetMediaStreamByMediaGuidAndTypeAndPath(const std::string& mediaGuid,
                                                                   const std::string& codecType,
                                                                   const std::string& filePath) {
  auto row = kit::WithLease([&](db::Conn& c) {
    return db::First(c, MediaStreamMapping(),
                     db::Filter("media_guid = ? and codec_type = ? and filepath = ?",
                                {Value(mediaGuid), Value(codecType), Value(filePath)}));
  });
  // The error is logged and the caller gets nullopt, so it cannot tell from the answer why there
  // is no stream.
  if (!row) {
    zlog::Error("get stream list by path error : {}", row.error().Text());
    return std::nullopt;
  }
  return std::move(*row);
}

// Newest update first, with insertion order among equals: rows 1, 2, 3 with update times 5, 9, 5
// come back as 2, 1, 3. GetSubtitlePathByMediaGuidAndIndex counts in this same order, so the two
// must change together.
std::vector<MediaStream> GetMediaStreamsByMediaGuid(const std::string& mediaGuid) {
  // The statement has a fixed text and is prepared as a shape once; a call supplies just the guid
  // for its placeholder.
  static const db::Shape byMedia(
      db::Select(tables::MediaStream()).Where("media_guid = ?").OrderBy("update_time desc, rowid"));
  return kit::List(MediaStreamMapping(), byMedia, {Value(mediaGuid)}, "select media stream error : {}");
}

// Streams of several files in one query, grouped by media_guid and not in the order of the
// argument. A guid given twice does not double its rows, because IN merely tests membership.
std::vector<MediaStream> GetMediaStreamsByMediaGuids(const std::vector<std::string>& mediaGuids) {
  if (mediaGuids.empty()) return {};
  // The whole list is bound as one JSON value that json_each unpacks. The text is thus the same
  // for 2 guids or 200, which is what lets one static shape serve every call; a placeholder per
  // guid would need a text per length.
  static const db::Shape byMedias(db::Select(tables::MediaStream())
                                      .Where("media_guid IN (SELECT value FROM json_each(?))")
                                      .OrderBy("media_guid, update_time desc, rowid"));
  return kit::List(MediaStreamMapping(), byMedias, {ToList(mediaGuids)}, "select media stream error : {}");
}

// Gives the order of GetMediaStreamsByMediaGuids but reads just the columns named below. The
// remaining fields of the records are not read from the database, so a caller that needs another
// one must have it added to the list. "index" is quoted there because it is an SQL keyword.
std::vector<MediaStream> GetMediaStreamSummariesByMediaGuids(const std::vector<std::string>& mediaGuids) {
  if (mediaGuids.empty()) return {};
  // The media_guid index gives each file's streams in insertion order
  // without a sort; newest first within a file is ordered here, which spares
  // the database sorting whole rows.
  static const db::Shape byMedias(
      db::Select(tables::MediaStream())
          .Columns("media_guid, codec_type, codec_name, profile, level, language, title, width, height, "
                   "display_aspect_ratio, bit_depth, pix_fmt, color_range, color_range_type, resolution_type, refs, "
                   "avg_frame_rate, bps, duration, is_default, is_external, filepath, container_format, update_time, "
                   "\"index\"")
          .Where("media_guid IN (SELECT value FROM json_each(?))")
          .OrderBy("media_guid, rowid"));
  // A file has a video, an audio and a subtitle stream or two.
  auto rows = kit::List(MediaStreamMapping(), byMedias, {ToList(mediaGuids)}, mediaGuids.size() * 4,
                        "select media stream error : {}");
  // The rows arrive by rowid within a file, and the sort must be stable to keep that as the
  // tie-break: update times 5, 9, 5 of rows 1, 2, 3 become 2, 1, 3, as the full query would give
  // them.
  StableOrder(rows, [](const MediaStream& a, const MediaStream& b) {
    // The file is compared first, so that ordering by time stays within one file's block and does
    // not mix files.
    if (a.MediaGuid != b.MediaGuid) return a.MediaGuid < b.MediaGuid;
    return a.UpdateTime > b.UpdateTime;
  });
  return rows;
}

// Of the request just the columns are used; its sort fields and paging have no effect, and the
// streams come in insertion order. A null request reads the columns of the plain select.
std::vector<MediaStream> GetMediaStreamByMediaGuidAndType(const std::string& mediaGuid, const std::string& codecType,
                                                          const SqlLimitReq* req) {
  db::Select q(tables::MediaStream());
  q.Where("media_guid = ? and codec_type = ?", {Value(mediaGuid), Value(codecType)}).OrderBy(kStreamOrder);
  if (req) ApplyColumns(q, *req);
  return kit::List(MediaStreamMapping(), q, "get stream list error : {}");
}

// Like GetMediaStreamByMediaGuidAndType with the status as a further condition; here too the
// request supplies columns and nothing else.
std::vector<MediaStream> GetMediaStreamByStatusAndType(const std::string& mediaGuid, std::int64_t status,
                                                       const std::string& codecType, const SqlLimitReq* req) {
  db::Select q(tables::MediaStream());
  q.Where("media_guid = ? and codec_type = ? and status = ?", {Value(mediaGuid), Value(codecType), Value(status)})
      .OrderBy(kStreamOrder);
  if (req) ApplyColumns(q, *req);
  return kit::List(MediaStreamMapping(), q, "select media stream error : {}");
}

namespace {
// Shared by the two lists that follow, which differ in how they pick the files. The request's
// paging is not applied, so the whole match is returned whatever its PageSize says.
std::vector<MediaStream> StreamsOf(db::Filter where, const std::vector<std::string>& codecTypes,
                                   const SqlLimitReq* req) {
  // An empty type list means no restriction by type, not an empty answer.
  if (!codecTypes.empty()) where.In("codec_type", kit::Values(codecTypes));
  db::Select q(tables::MediaStream());
  q.Where(std::move(where));
  if (req) {
    // With a request but no usable sort column this still orders by "update_time DESC"; without a
    // request that order is not set at all.
    ApplyOrder(q, *req);
    // The column list counts only together with a sort column.
    if (!req->SortColumn.empty()) ApplyColumns(q, *req);
  }
  // These come after the request's order and settle its ties: streams with the same sort value are
  // grouped by file and then follow insertion order. Without a request they are the whole order.
  q.ThenBy("media_guid").ThenBy(kStreamOrder);
  return kit::List(MediaStreamMapping(), q, "select media stream error: {}");
}
}  // namespace

std::vector<MediaStream> GetMediaStreamByMediaGuids(const std::vector<std::string>& mediaGuids,
                                                    const std::vector<std::string>& codecTypes,
                                                    const SqlLimitReq* req) {
  return StreamsOf(db::Filter().In("media_guid", kit::Values(mediaGuids)), codecTypes, req);
}

// The subselect finds the item's files within the same statement, so no separate lookup can be out
// of date by the time the streams are read. An item may have several files, and their streams come
// back in one list.
std::vector<MediaStream> GetMediaStreamByItemGuidAndType(const std::string& itemGuid,
                                                         const std::vector<std::string>& codecTypes,
                                                         const SqlLimitReq* req) {
  return StreamsOf(db::Filter("media_guid in (select guid from item_media where item_guid = ?)", {Value(itemGuid)}),
                   codecTypes, req);
}

// Not limited to one media file: streams of different files that share the path are all returned.
// The select names no order, so callers must not rely on one.
std::vector<MediaStream> GetMediaStreamByTypeAndPath(const std::string& filePath, const std::string& codecType) {
  db::Select q(tables::MediaStream());
  q.Where("codec_type = ? and filepath = ?", {Value(codecType), Value(filePath)});
  return kit::List(MediaStreamMapping(), q, "select mediastream by path error : {}");
}

// n counts from 0 among the file's subtitle streams, newest update first: n = 2 skips two and
// gives the third. The empty string can mean a negative n, an n past the end, a failed query or a
// stream whose filepath is empty.
std::string GetSubtitlePathByMediaGuidAndIndex(const std::string& mediaGuid, std::int64_t n) {
  // SQLite treats a negative OFFSET as 0, so without this check -1 would answer with the first
  // subtitle.
  if (n < 0) return {};
  db::Select q(tables::MediaStream());
  // Just the path is read, and the ordering includes rowid so that the same n keeps naming the
  // same stream when update times are equal.
  q.Columns(std::vector<std::string>{"filepath"})
      .Where("media_guid = ? and codec_type = ?", {Value(mediaGuid), Value(std::string("subtitle"))})
      .OrderBy("update_time desc, rowid")
      .Limit(1)
      .Offset(n);
  auto rows = kit::List(MediaStreamMapping(), q, nullptr);
  return rows.empty() ? std::string() : rows.front().FilePath;
}

// Collects the values over all the given items together: if one has 4k and 1080p and another
// 1080p, the answer has two entries, and it does not say which item has which. No order is asked
// for.
std::vector<std::string> GetDistinctResolutionByItemGuid(const std::vector<std::string>& itemGuids) {
  db::Select q(tables::MediaStream());
  q.Distinct()
      .Columns("resolution_type")
      .Where(
          "codec_type = 'video' and media_guid in (select guid from item_media where item_guid in "
          "(SELECT value FROM json_each(?)))",
          {db::List{kit::Values(itemGuids)}});
  // A failed query is logged, not returned, so the caller sees no error.
  return kit::OrLog(kit::Texts(q), "distinct resolution type error : {}");
}

// A file with three matching streams is listed once. The answer holds guids of media files, not of
// streams.
std::vector<std::string> GetDistinctMediaGuidListByTypeAndStatus(const std::string& codecType, std::int64_t status) {
  db::Select q(tables::MediaStream());
  q.Distinct().Columns("media_guid").Where("codec_type = ? and status = ?", {Value(codecType), Value(status)});
  return kit::OrLog(kit::Texts(q), "distinct media stream error : {}");
}

// Supplies the bound library's configured size limit, and 0 when none is bound. Zero does not mean
// "no limit" here: the query compares size <= 0.
std::vector<std::string> GetInnerSubtitleNotExtraV2() {
  const Library* library = CurrentLibrary();
  return GetInnerSubtitleNotExtraV2(library != nullptr ? library->Options().extraSubtitleMaxFilesize : 0);
}

// Lists files that still have an inner subtitle to extract. Such a stream is not external, has
// ext1 0 and status 1, and its file is no larger than maxFileSize. The item must also lie under an
// ancestor that has a mediadb_config row.
std::vector<std::string> GetInnerSubtitleNotExtraV2(std::int64_t maxFileSize) {
  // An "ass" subtitle qualifies by itself; "hdmv_pgs_subtitle" needs a video stream in the same
  // file that is 4k or 8k, or whose bps reaches 167772160. A 1080p file at 20000000 bps with PGS
  // subtitles alone is left out, but is listed once it also has an "ass" one. The join gives a row
  // per matching subtitle, and DISTINCT reduces them to one per file.
  static constexpr db::Sql kSql =
      "SELECT DISTINCT media.guid FROM item_media AS media "
      "JOIN media_stream AS stream ON media.guid = stream.media_guid "
      "WHERE stream.codec_type = 'subtitle' AND stream.is_external = 0 AND stream.ext1 = 0 AND stream.status = 1 "
      "AND media.size <= ? "
      "AND (stream.codec_name = 'ass' OR (stream.codec_name = 'hdmv_pgs_subtitle' AND EXISTS ("
      "SELECT 1 FROM media_stream AS vs WHERE vs.media_guid = media.guid AND vs.codec_type = 'video' "
      "AND (vs.resolution_type IN ('4k', '8k') OR vs.bps >= 167772160)))) "
      "AND EXISTS (SELECT 1 FROM item_ancestor AS ia JOIN mediadb_config AS mc ON mc.item_guid = ia.ancestor_guid "
      "WHERE ia.item_guid = media.item_guid)";
  return kit::OrLog(kit::Texts(kSql, {Value(maxFileSize)}), "select inner subtitle extra error: {}");
}

// A file's properties are kept per category, so the media guid alone would not name one row.
std::optional<MediaProperty> GetMediaPropertyByMediaGuid(const std::string& mediaGuid, const std::string& category) {
  return kit::FirstWhere(MediaPropertyMapping(),
                         db::Filter("media_guid = ? and category = ?", {Value(mediaGuid), Value(category)}));
}

namespace {

// The files of the video rows among `streams`: only a video stream written
// can move an item's newest video duration.
std::vector<std::string> FilesOfVideoStreams(const std::vector<MediaStream>& streams) {
  // A file appears once per video stream, so two video streams of f1 give {f1, f1}; duplicates are
  // not removed. An empty result tells CreateStreams that no refresh is needed.
  std::vector<std::string> out;
  for (const MediaStream& s : streams) {
    if (s.CodecType == "video") out.push_back(s.MediaGuid);
  }
  return out;
}

// Whether a change of stream rows by `set` can move the newest video
// duration of their items: only the columns it is worked out from can.
bool MovesNewestVideo(const db::ChangeSet& set) {
  // A set with just "title" gives false and takes the short path in UpdateStreamRows; one with
  // "duration" gives true. If the newest video duration comes to depend on a further column, that
  // column must be added here, or updates of it would leave the list columns stale.
  return set.contains("media_guid") || set.contains("codec_type") || set.contains("create_time") ||
         set.contains("duration");
}

// The media files of the rows a stream update changes, read before it.
using FilesOfRows = std::function<Expected<std::vector<std::string>>(db::Conn&)>;

// Changes the stream rows `where` picks by `set` and, where that can move the
// newest video duration, works it out again in the same transaction for the
// files the rows were in and the file they go to.
Status UpdateStreamRows(const db::ChangeSet& set, const db::Filter& where, const FilesOfRows& filesOf,
                        const char* message) {
  // The same update serves both paths below, so the rows changed do not depend on whether a
  // refresh follows.
  auto update = [&](db::Conn& c) -> Status {
    return kit::Done(db::UpdateColumns(c, tables::MediaStream(), set, where));
  };
  // A single statement needs no transaction of its own around it, so the common update is spared
  // the lookup and the refresh.
  if (!MovesNewestVideo(set)) return kit::Locked(update, message);
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // This must precede the update: once media_guid is changed, the rows no longer tell which
        // file they came from.
        auto files = filesOf(c);
        if (!files) return std::unexpected(files.error());
        if (auto r = update(c); !r) return r;
        // Moving a stream from f1 to f2 finds {f1} above and adds f2 here, so the old file loses
        // the duration and the new one gains it.
        if (auto to = set.find("media_guid"); to != set.end()) files->push_back(db::AsText(to->second));
        return RefreshListColumnsOfMedia(c, *files);
      },
      message);
}

}  // namespace

// An empty list is a success and takes no lock. Streams without a video among them are inserted
// under the lock alone; with one, insert and refresh share a transaction.
Status CreateStreams(std::vector<MediaStream> streams) {
  if (streams.empty()) return {};
  // Taken before the insert, because the streams are moved into it and cannot be looked at
  // afterwards. For the same reason insert may run just once.
  const std::vector<std::string> files = FilesOfVideoStreams(streams);
  auto insert = [&](db::Conn& c) { return db::InsertMany(c, MediaStreamMapping(), std::move(streams)); };
  if (files.empty()) return kit::Locked(insert, "create stream batch error : {}");
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // The refresh works from the stored rows, so it has to follow the insert; a failed insert
        // skips it.
        if (auto r = insert(c); !r) return r;
        return RefreshListColumnsOfMedia(c, files);
      },
      "create stream batch error : {}");
}

// Changes the columns in the set for one stream. The lookup is handed over as a function, so it
// runs inside the update's transaction and just when the set calls for a refresh.
Status UpdateStream(const db::ChangeSet& set, const std::string& guid) {
  return UpdateStreamRows(
      set, db::Filter("guid = ?", {Value(guid)}), [&](db::Conn& c) { return MediaOfStreams(c, {guid}); },
      "update media stream error : {}");
}

// Writes the same values to all the named streams in one statement. The files they belong to may
// differ, and the lookup covers the whole list of guids.
Status BatchUpdateStream(const db::ChangeSet& set, const std::vector<std::string>& guids) {
  return UpdateStreamRows(
      set, db::Filter().In("guid", kit::Values(guids)), [&](db::Conn& c) { return MediaOfStreams(c, guids); },
      "update media stream error : {}");
}

// Applies the set to each video stream of the file. The file is already known, so the lookup
// answers without a query; if the set moves the streams, UpdateStreamRows adds the file they go
// to.
Status UpdateVideoStreamByMediaGuid(const std::string& mediaGuid, const db::ChangeSet& set) {
  return UpdateStreamRows(
      set, db::Filter("media_guid = ? and codec_type = ?", {Value(mediaGuid), Value(std::string("video"))}),
      [&](db::Conn&) -> Expected<std::vector<std::string>> { return std::vector<std::string>{mediaGuid}; },
      "update video stream error : {}");
}

Status DelStreamByGuid(const std::string& guid) {
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // Read before the delete, since the row that names the file is gone after it.
        auto files = MediaOfStreams(c, {guid});
        if (!files) return std::unexpected(files.error());
        if (auto r = kit::Done(db::Delete(c, tables::MediaStream(), db::Filter("guid = ?", {Value(guid)}))); !r)
          return r;
        // Runs whatever type the stream had: its type is not read here, and refreshing after an
        // audio stream's removal merely works the value out again.
        return RefreshListColumnsOfMedia(c, *files);
      },
      "remove media stream error {}");
}

// Removes external streams as well, unlike the delete in RebuildStreamAndProperties. The file is
// given, so nothing has to be looked up beforehand.
Status DelStreamByMediaGuid(const std::string& mediaGuid) {
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        if (auto r = kit::Done(db::Delete(c, tables::MediaStream(), db::Filter("media_guid = ?", {Value(mediaGuid)})));
            !r)
          return r;
        return RefreshListColumnsOfMedia(c, {mediaGuid});
      },
      "delete stream by media guid error : {}");
}

// The newest video duration does not come from properties, so the lock is enough and no list
// column is refreshed.
Status DelMediaProperty(const std::string& mediaGuid) {
  return kit::Locked([&](db::Conn& c) {
    return db::Delete(c, tables::MediaProperty(), db::Filter("media_guid = ?", {Value(mediaGuid)}));
  });
}

// Replaces a file's inner streams and its properties as one change. Readers see the old set until
// the commit, and a step that fails returns early and leaves that old set in place. The new
// streams are inserted with whatever media_guid they carry; it is not set from the argument here.
Status RebuildStreamAndProperties(const std::string& mediaGuid, std::vector<MediaStream> streams,
                                  std::vector<MediaProperty> properties) {
  // The lock spans the transaction, so no other locked write lands between
  // the deletes and the inserts.
  kit::WriteGuard guard;
  // The lock is taken before the transaction, which matches the rule that it precedes a
  // connection's lease. Being declared first, the guard is also destroyed last, so a rollback
  // finishes while the lock is still held.
  auto tx = kit::BeginTx();
  // Logs a failure with the name of its step and passes the status on unchanged, so the caller can
  // return it directly.
  auto step = [&](Status r, std::string_view what) -> Status {
    if (!r) zlog::Error("{}{}", what, r.error().Text());
    return r;  // on failure ~Tx rolls back
  };
  if (!tx) return step(std::unexpected(tx.error()), "delete stream error : ");
  db::Conn& c = tx->conn();
  // External streams and those with ext1 above 0 are spared. A file with a video stream at ext1 0
  // and an external subtitle loses the video here and keeps the subtitle, so the new streams
  // should not include what was kept.
  if (auto r = step(
          kit::Done(db::Delete(c, tables::MediaStream(),
                               db::Filter("media_guid = ? AND ext1 <= 0 AND is_external = 0", {Value(mediaGuid)}))),
          "delete stream error : ");
      !r) {
    return r;
  }
  // Collected now because the insert below moves the streams away.
  std::vector<std::string> files = FilesOfVideoStreams(streams);
  // Needed above all when the new streams hold no video: the list would otherwise be empty and the
  // duration of the deleted one would stay. If they do, the guid is merely in the list twice.
  files.push_back(mediaGuid);  // its old video streams went with the delete
  // An empty list is valid: the old inner streams go and nothing replaces them.
  if (!streams.empty()) {
    if (auto r = step(db::InsertMany(c, MediaStreamMapping(), std::move(streams)), "create stream batch error : ");
        !r) {
      return r;
    }
  }
  // Has to stand between the insert and the commit: earlier it would miss the new video streams,
  // later it would fall outside the transaction.
  if (auto r = step(RefreshListColumnsOfMedia(c, files), "newest video duration error : "); !r) return r;
  // Properties have no exception like that for external streams: the file's old ones all go, in
  // every category.
  if (auto r = step(kit::Done(db::Delete(c, tables::MediaProperty(), db::Filter("media_guid = ?", {Value(mediaGuid)}))),
                    "delete stream properties error : ");
      !r) {
    return r;
  }
  // Without new properties the file ends up with none, as the delete above has already run.
  if (!properties.empty()) {
    if (auto r =
            step(db::InsertMany(c, MediaPropertyMapping(), std::move(properties)), "create stream properties error : ");
        !r) {
      return r;
    }
  }
  // A failed commit is logged and returned like any other step, so success means that the new rows
  // are stored.
  return step(tx->Commit(), "commit error : ");
}

}  // namespace zelk::storage
