/*
 * Reads and writes the server record and the key/value metadata rows through two column mappings.
 * Most functions run one statement on a connection that kit hands to a lambda; those that take a
 * db::Conn run on the caller's connection instead, and the versions without one wrap them.
 * Creating a missing key and setting the version can take several statements, all under one lease.
 * The database version is an ordinary metadata row under a fixed key.
 */
#include "internal/storage/server_row.h"

#include "infra/clock/clock.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Col;

const db::Mapping<MediaServer>& ServerMap() {
  static const db::Mapping<MediaServer> m(
      tables::MediaServer(),
      {Col("guid", &MediaServer::Guid), Col("name", &MediaServer::Name), Col("lan", &MediaServer::Lan),
       Col("meta_dir", &MediaServer::MetaDir), Col("file_monitor", &MediaServer::FileMonitor),
       Col("region", &MediaServer::Region), Col("direct_link_enable", &MediaServer::DirectLinkEnable),
       Col("direct_link_allowed_level", &MediaServer::DirectLinkAllowedLevel),
       Col("direct_link_allowed_drives", &MediaServer::DirectLinkAllowedDrives),
       Col("create_time", &MediaServer::CreateTime), Col("update_time", &MediaServer::UpdateTime)});
  return m;
}

// The word key is an SQL keyword, so the filters written by hand for this table quote it.
const db::Mapping<SysMetadata>& MetaMap() {
  static const db::Mapping<SysMetadata> m(
      tables::SysMetadata(),
      {Col("key", &SysMetadata::Key), Col("value", &SysMetadata::Value), Col("private", &SysMetadata::Private),
       Col("create_time", &SysMetadata::CreateTime), Col("update_time", &SysMetadata::UpdateTime)});
  return m;
}

constexpr const char* kDBVersion = "db_version";

}  // namespace

std::optional<MediaServer> GetMediaServer() {
  return kit::FirstWhere(ServerMap(), db::Filter("1 = 1"));
}

// Both times get the same stamp, replacing whatever the caller set in them.
Status InsertMediaServer(db::Conn& conn, MediaServer server) {
  server.CreateTime = server.UpdateTime = clock::NowMillis();
  return db::Insert(conn, ServerMap(), std::move(server));
}

Status CreateMediaServer(MediaServer server) {
  return kit::Write([&](db::Conn& c) { return InsertMediaServer(c, std::move(server)); });
}

// Replaces every listed column, so the caller passes a complete record: a blank Name here blanks
// the stored one. The guid only picks the row, and create_time is not written.
Status UpdateMediaServer(const MediaServer& s) {
  const db::ChangeSet set = {{"name", s.Name},
                             {"region", s.Region},
                             {"file_monitor", s.FileMonitor},
                             {"lan", s.Lan},
                             {"meta_dir", s.MetaDir},
                             {"direct_link_enable", s.DirectLinkEnable},
                             {"direct_link_allowed_level", s.DirectLinkAllowedLevel},
                             {"direct_link_allowed_drives", s.DirectLinkAllowedDrives},
                             {"update_time", clock::NowMillis()}};
  return kit::Write([&](db::Conn& c) {
    return db::UpdateColumns(c, tables::MediaServer(), set, db::Filter("guid = ?", {db::Value(s.Guid)}));
  });
}

std::optional<SysMetadata> GetSysMetadata(const std::string& key) {
  return kit::FirstWhere(MetaMap(), db::Filter("\"key\" = ?", {db::Value(key)}));
}

// A plain insert: a key that already exists makes it fail instead of being overwritten, unlike
// SaveSysMetadata.
Status CreateSysMetadata(SysMetadata row) {
  return kit::Write([&](db::Conn& c) { return db::Insert(c, MetaMap(), std::move(row)); });
}

Status UpdateSysMetadataValue(const std::string& key, const std::string& value) {
  return kit::Write([&](db::Conn& c) {
    return db::UpdateColumns(c, tables::SysMetadata(), {{"value", value}}, db::Filter("\"key\" = ?", {db::Value(key)}));
  });
}

Status SaveSysMetadata(db::Conn& conn, SysMetadata row) {
  return db::Save(conn, MetaMap(), std::move(row));
}

Status SaveSysMetadata(SysMetadata row) {
  return kit::Write([&](db::Conn& c) { return SaveSysMetadata(c, std::move(row)); });
}

Status DelSysMetadata(const std::string& key) {
  return kit::Write([&](db::Conn& c) -> Status {
    // Delete answers with a row count, which is dropped, so zero rows deleted still ends as
    // success.
    auto n = db::Delete(c, tables::SysMetadata(), db::Filter("\"key\" = ?", {db::Value(key)}));
    if (!n) return std::unexpected(n.error());
    return {};
  });
}

Expected<std::string> GetOrCreateSysMetadataValue(const std::string& key, const std::string& value) {
  return kit::WithLease([&](db::Conn& c) -> Expected<std::string> {
    auto row = db::First(c, MetaMap(), db::Filter("\"key\" = ?", {db::Value(key)}));
    if (row) return row->Value;
    // Only a confirmed absence leads to the insert; a failed read says nothing about whether the
    // row exists.
    if (!row.error().IsNotFound()) return std::unexpected(row.error());
    // Two starters racing: the loser's insert fails on the key; read the winner's.
    auto r = db::Insert(c, MetaMap(), SysMetadata{.Key = key, .Value = value});
    if (!r) {
      // If one starter stores a and another then tries b, the second gets a back, so both go on
      // with the same value. When this read fails too, the insert's error is the one returned.
      auto again = db::First(c, MetaMap(), db::Filter("\"key\" = ?", {db::Value(key)}));
      if (again) return again->Value;
      return std::unexpected(r.error());
    }
    return value;
  });
}

DBVersion GetDBVersion() {
  auto v = GetOrCreateSysMetadataValue(kDBVersion, "0");
  // The 0 here only fills the field; the status tells it from a stored version 0.
  if (!v) return {"0", std::unexpected(v.error())};
  return {*v, {}};
}

Status SetDBVersion(const std::string& version) {
  return kit::WithLease([&](db::Conn& c) -> Status {
    // Updating first leaves the private flag of an existing row alone; the insert runs only when
    // the update matched no row.
    auto n = db::UpdateColumns(c, tables::SysMetadata(), {{"value", version}},
                               db::Filter("\"key\" = ?", {db::Value(std::string(kDBVersion))}));
    if (!n) return std::unexpected(n.error());
    if (*n > 0) return {};
    return db::Insert(c, MetaMap(), SysMetadata{.Key = kDBVersion, .Value = version});
  });
}

}  // namespace zelk::storage
