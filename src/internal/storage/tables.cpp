/*
 * Describes the tables of a SQLite library database as constant TableDef values: columns,
 * defaults, keys and indexes. Each table function builds its definition on the first call and
 * hands out a reference to that same static object from then on, which is why FirstRun, EveryStart
 * and All can keep plain pointers to them. Those three lists say which tables belong to creation,
 * to the migration at start and to the whole schema. ReadBy matches the names in All() against the
 * text of a statement, so a table left out of All() is unknown to it.
 */
#include "internal/storage/tables.h"

#include <cctype>

namespace zelk::storage::tables {

namespace {

using db::Bool;
using db::ColumnDef;
using db::Default;
using db::Index;
using db::Int;
using db::Key;
using db::NotNull;
using db::Partial;
using db::Real;
using db::TableDef;
using db::Text;
using db::Unique;
using V = db::Value;

// Assembles a definition from its parts. The columns must be in place before PrimaryKey() is
// asked, since the key is marked on them. For item_tag, which has no Key column, `first` turns
// from PrimaryKey into FirstColumn, so its first row goes by item_guid; item has a key and keeps
// PrimaryKey. Any other order passed in, such as None for media_delete, is left as it is.
TableDef Make(std::string name, std::vector<ColumnDef> cols, std::vector<db::IndexDef> idx = {},
              db::FirstOrder first = db::FirstOrder::PrimaryKey) {
  TableDef t;
  t.name = std::move(name);
  t.columns = std::move(cols);
  t.indexes = std::move(idx);
  t.first = first;
  // Key-less tables read "the first row" by their first column.
  if (t.PrimaryKey().empty() && first == db::FirstOrder::PrimaryKey) t.first = db::FirstOrder::FirstColumn;
  return t;
}

// Takes a finished column, so it can be wrapped around others: Zero(NotNull(Int("adult"))) refuses
// NULL, yet an insert that leaves the column out still works and stores 0.
ColumnDef Zero(ColumnDef c) { return Default(std::move(c), V(std::int64_t{0})); }
// A plain integer column with neither NotNull nor Default, so the schema itself fills in no time
// when an insert leaves it out.
ColumnDef Times(const char* name) { return Int(name); }

}  // namespace

// A row stored without a sort_num gets 2147483647 and so comes after every smaller number in
// ascending order. The default of status is the text "1", not the integer, because the column is
// text. parent_guid has an index of its own, so the children of an item are found without a walk
// of the table.
const TableDef& Item() {
  static const TableDef t =
      Make("item",
           {Key(Text("guid")), Text("zelk_id"), Text("imdb_id"), Int("tmdb_id"), Text("pinyin"), Text("type"),
            Text("lan"), Text("title"), Text("sort_title"), Default(Int("sort_num"), V(std::int64_t{2147483647})),
            Text("original_title"), Text("overview"), Zero(NotNull(Int("adult"))), Int("runtime"), Text("release_date"),
            Text("parent_guid"), Text("alternative_titles"), Text("backdrops"), Zero(Int("backdrop_height")),
            Zero(Int("backdrop_width")), Zero(Int("backdrop_height_width_try")), Text("logos"), Text("posters"),
            Zero(Int("poster_height")), Zero(Int("poster_width")), Zero(Int("poster_height_width_try")),
            Text("production_countries"), Text("external_ids"), Text("origin_country"), Text("content_ratings"),
            Text("first_air_date"), Text("last_air_date"), Text("air_date"), Real("vote_average"), Int("vote_count"),
            Int("number_of_seasons"), Int("number_of_episodes"), Default(Text("status"), V(std::string("1"))),
            Int("season_number"), Int("episode_number"), Text("still_path"), Text("keywords"), Text("path"),
            Int("fetch_status"), Zero(Int("logic_type")), Text("dir"), Text("filename"), Text("episode_imdb_id"),
            Times("create_time"), Times("update_time"),
            // Kept by the package's writes of streams, media files, tags and
            // items (list_columns.h); no record field maps them, so no write of an
            // item sets them.
            Int("newest_video_duration"), Text("resolution_tags")},
           {Index("idx_zelk_id", {"zelk_id"}), Index("idx_imdb_id", {"imdb_id"}), Index("idx_tmdb_id", {"tmdb_id"}),
            Index("idx_parent_guid", {"parent_guid"}), Index("idx_path", {"path"}), Index("idx_dir", {"dir"}),
            // Pages of the item list sorted by title or by date added read in
            // index order. The columns the list's filter tests ride along, so
            // that a deep page (a fresh read after a write walks every row
            // before its offset) never fetches the wide item rows it skips. A
            // file made with the narrower ones has them made again on open.
            NoCase(Index("idx_item_sort_title", {"sort_title", "logic_type", "type", "parent_guid", "guid"})),
            Index("idx_item_create_time", {"create_time", "logic_type", "type", "parent_guid", "guid"}),
            // Every scraped file asks for the libraries: without it, a walk of
            // the whole table per file, and a scan that slows with the catalogue.
            // Only the library rows: an index of every row's type would draw the
            // reads that test a type beside a selective column (an id, a parent,
            // the guid order of the search rebuild) to every row of that type.
            Partial(Index("idx_item_type", {"type"}), kLibraryRows)});
  return t;
}

// Links an item to its ancestors, one row per link, so an item may have several. There is no key,
// and neither index is unique: this definition does not stop the same pair from being stored
// twice. The first index answers which ancestors an item has, the second which items lie under an
// ancestor.
const TableDef& ItemAncestor() {
  static const TableDef t =
      Make("item_ancestor",
           {NotNull(Text("item_guid")), NotNull(Text("ancestor_guid")), Times("create_time"), Times("update_time")},
           // A list page finds its entries' libraries in the index alone.
           {Index("idx_itemancestor_item_guid", {"item_guid", "ancestor_guid"}),
            Index("idx_ancestor_guid", {"ancestor_guid"})});
  return t;
}

// The unique (item_guid, path) index belongs to a schema upgrade step, which
// creates it itself; listing it here would make that step fail.
const TableDef& ItemMedia() {
  // KeptMedia starts from a copy of this definition, so a column added or changed here changes
  // there as well. An insert has to supply item_guid, path and type, which are NotNull without a
  // default; dir falls back to an empty string, can_play and recognition_status to 1.
  static const TableDef t = Make(
      "item_media",
      {Key(Text("guid")), NotNull(Text("item_guid")), Default(Text("dir"), V(std::string())),
       NotNull(Text("path")), Int("size"), Default(Int("can_play"), V(std::int64_t{1})), NotNull(Int("type")),
       Int("mod_time"), Text("file_hash"), Times("create_time"), Times("update_time"), Int("file_birth_time"),
       Default(Int("recognition_status"), V(std::int64_t{1})), Text("progress_thumb_hash_dir"),
       Int("progress_thumb_errno"), Int("cloud_storage_type"), Text("mount_path"), Text("fid"), Text("pick_code"),
       Text("content_hash")},
      // A list page finds its entries' media files, for their newest video's duration, in the index alone.
      {Index("idx_itemmedia_item_guid", {"item_guid", "guid"}), Index("idx_itemmedia_dir", {"dir"}),
       Index("idx_itemmedia_path", {"path"}), Index("idx_file_hash", {"file_hash"})});
  return t;
}

// The media rows a scan's pairing keeps until the scan's end (a row whose
// path took another row's content, or whose file was rewritten, while its
// content may still turn up at another path): item_media's columns, `path`
// the path the row left, with the library whose scan keeps it. No reader of
// the catalogue's media files looks here.
const TableDef& KeptMedia() {
  static const TableDef t = [] {
    // A copy, so the changes below leave the shared item_media definition alone. The guid key
    // comes along, which allows one kept row per media guid.
    TableDef kept = ItemMedia();
    kept.name = "kept_media";
    // Appended after the copied columns, and required: an insert that carries only item_media's
    // columns is refused for want of a library.
    kept.columns.push_back(NotNull(Text("library_guid")));
    kept.columns.push_back(Times("kept_time"));
    // Replaces the copied indexes instead of adding to them. Index names are unique within a
    // SQLite database, so names such as idx_itemmedia_dir cannot serve a second table.
    kept.indexes = {Index("idx_keptmedia_item_guid", {"item_guid"}), Index("idx_keptmedia_file_hash", {"file_hash"}),
                    Index("idx_keptmedia_library_guid", {"library_guid"})};
    return kept;
  }();
  return t;
}

// Links items to persons and is indexed from both sides. Without a key or a unique index, one
// person may stand several times under the same item, for instance with different jobs. `order` is
// an SQL keyword, so a statement written by hand has to quote it.
const TableDef& ItemPerson() {
  static const TableDef t = Make("item_person",
                                 {NotNull(Text("item_guid")), NotNull(Text("person_guid")), Text("role"),
                                  Text("job"), Int("order"), Text("department")},
                                 {Index("idx_itemperson_item_guid", {"item_guid"}),
                                  Index("idx_person_guid", {"person_guid"})});
  return t;
}

// No key and no unique index: the table accepts the same tag twice for an item, so a writer that
// wants it once must look first, as tagDao::CreateIfNotExist does. The rowid is the only trace of
// the order in which tags were added, and the reads of an item's tags sort by it.
const TableDef& ItemTag() {
  static const TableDef t =
      Make("item_tag", {NotNull(Text("item_guid")), NotNull(Text("tag")), Text("type")},
           // A list page reads its entries' tags of one type in the index alone.
           {Index("idx_item_tag_guid", {"item_guid", "type", "tag"}), Index("idx_itemtag_tag", {"tag"})});
  return t;
}

// The unique pair allows one row per user and item. Because user_guid leads the index, it also
// serves a lookup by user alone, but not one by item alone.
const TableDef& ItemUser() {
  static const TableDef t = Make("item_user",
                                 {NotNull(Text("user_guid")), NotNull(Text("item_guid")), NotNull(Int("is_admin")),
                                  Times("create_time"), Times("update_time")},
                                 {Unique("uk_user_item", {"user_guid", "item_guid"})});
  return t;
}

// Each index serves one direction: the favourites of a user, and the users who marked an item.
// Neither is unique, so the definition itself does not limit a user to one row per item.
const TableDef& ItemUserFavorite() {
  static const TableDef t = Make("item_user_favorite",
                                 {NotNull(Text("user_guid")), NotNull(Text("item_guid")), Text("item_type"),
                                  Times("create_time"), Times("update_time")},
                                 {Index("idx_itemuserfavorite_user_guid", {"user_guid"}),
                                  Index("idx_itemuserfavorite_item_guid", {"item_guid"})});
  return t;
}

// Holds one row per item and user, enforced by uk_item_user. An insert of just the two guids gives
// ts 0, watched 0, visible 1 and direct_link_audio_index -1, a value that cannot be mistaken for
// the first index, 0; the remaining columns stay NULL.
const TableDef& ItemUserPlay() {
  static const TableDef t = Make(
      "item_user_play",
      {NotNull(Text("item_guid")), NotNull(Text("user_guid")), Zero(Int("ts")), Zero(Int("watched")),
       Text("media_guid"), Text("video_guid"), Text("audio_guid"), Text("subtitle_guid"),
       Default(Int("direct_link_audio_index"), V(std::int64_t{-1})), Text("resolution"), Int("bitrate"),
       Text("type"), Default(Int("visible"), V(std::int64_t{1})), Times("create_time"), Times("update_time")},
      {Index("idx_itemuserplay_item_guid", {"item_guid"}), Index("idx_itemuserplay_user_guid", {"user_guid"}),
       Unique("uk_item_user", {"item_guid", "user_guid"})});
  return t;
}

// Its single-row lookup imposes no order of its own.
const TableDef& MediaDelete() {
  // The order None at the end has to be passed explicitly: the table has no key, so with Make's
  // default it would be read by ancestor_guid. The unique pair lets the same media_path be
  // recorded under several ancestors, but once under each.
  static const TableDef t = Make("media_delete",
                                 {NotNull(Text("ancestor_guid")), NotNull(Text("media_path")),
                                  Default(Text("dir"), V(std::string())), Zero(Bool("is_dir")),
                                  Times("create_time"), Times("update_time")},
                                 {Unique("uk_ancestor_path", {"ancestor_guid", "media_path"}),
                                  Index("idx_mediadelete_dir", {"dir"})},
                                 db::FirstOrder::None);
  return t;
}

// One media file may have many rows here, told apart by their content and not by a key. The index
// on media_guid gathers them without a walk of the table.
const TableDef& MediaProperty() {
  static const TableDef t = Make("media_property",
                                 {NotNull(Text("media_guid")), Text("category"), Text("content"),
                                  Times("update_time"), Times("create_time")},
                                 {Index("idx_mediaproperty_media_guid", {"media_guid"})});
  return t;
}

// SQLite by itself lets NULL into a text primary key; the NotNull around Key rules that out. No
// further index is declared, so only lookups by guid are quick. A new row has direct_link_enable 1
// and direct_link_allowed_level 0 unless told otherwise.
const TableDef& MediaServer() {
  static const TableDef t =
      Make("media_server",
           {NotNull(Key(Text("guid"))), Text("name"), Text("lan"), Text("meta_dir"), Int("file_monitor"),
            Text("region"), Default(Int("direct_link_enable"), V(std::int64_t{1})),
            Zero(Int("direct_link_allowed_level")), Text("direct_link_allowed_drives"), Times("create_time"),
            Times("update_time")});
  return t;
}

// The column order of the first index matters: media_guid and codec_type are fixed by the query,
// create_time then sorts the streams that remain, so the newest stands at the end of the range,
// and duration is read from the same entry. Moving create_time forward would lose that. `index` is
// an SQL keyword and needs quoting in statements written by hand.
const TableDef& MediaStream() {
  static const TableDef t = Make(
      "media_stream",
      {NotNull(Key(Text("guid"))), Text("title"), NotNull(Text("media_guid")), Text("codec_name"),
       Text("codec_type"), Text("color_range"), Text("profile"), Int("index"), Int("width"), Int("height"),
       Int("coded_width"), Int("coded_height"), Text("display_aspect_ratio"), Text("pix_fmt"), Text("level"),
       Text("color_space"), Text("color_transfer"), Text("color_primaries"), Zero(NotNull(Int("dv_profile"))),
       Int("refs"), Real("rotation"), Text("r_frame_rate"), Text("avg_frame_rate"), Text("time_base"),
       Int("start_pts"), Text("start_time"), Int("duration_pts"), Int("duration"), Int("is_default"),
       Int("forced"), Int("bps"), Text("language"), Int("channels"), Text("sample_rate"),
       Text("bits_per_raw_sample"), Int("is_external"), Text("channel_layout"), Times("create_time"),
       Times("update_time"), Text("resolution_type"), Text("audio_type"), Text("color_range_type"),
       Int("bit_depth"), Int("progressive"), Text("origin_filename"), Text("filepath"), Text("source_id"),
       Text("source"), Text("zelk_id"), Text("release"), Text("uploader"),
       Default(NotNull(Int("status")), V(std::int64_t{1})), Zero(Int("ext1")), Text("container_format"),
       Zero(Bool("is_bluray")), Int("key_frame_interval")},
      // A list page finds its entries' newest video stream and its duration
      // in the index alone.
      {Index("idx_mediastream_media_guid", {"media_guid", "codec_type", "create_time", "duration"}),
       Index("idx_filepath", {"filepath"})});
  return t;
}

// The four Zero columns read as 0 when an insert leaves them out, while subtitle_lan,
// auto_scrap_subtitle and category are then NULL, so a reader has to expect both. The index on
// item_guid is not unique.
const TableDef& MediadbConfig() {
  static const TableDef t = Make("mediadb_config",
                                 {NotNull(Text("item_guid")), Text("subtitle_lan"), Int("auto_scrap_subtitle"),
                                  Text("category"), Times("create_time"), Times("update_time"),
                                  Zero(Bool("include_adult")), Zero(Int("view_type")),
                                  Zero(Int("auto_progress_thumb")), Zero(Int("skip_filesize"))},
                                 {Index("idx_mediadbconfig_item_guid", {"item_guid"})});
  return t;
}

// The column has the same name as the table. ReadBy therefore also reports this table for a
// statement that merely names the permission column of user_permission.
const TableDef& Permission() {
  static const TableDef t = Make("permission", {NotNull(Text("permission")), Times("create_time"), Times("update_time")},
                                 {Index("idx_permission", {"permission"})});
  return t;
}

// The three id columns may be NULL and their indexes are not unique, so only guid identifies a
// row; two persons may share a tmdb_id. lan has no default and must be given. The index names
// carry "person" because item already uses idx_zelk_id, idx_imdb_id and idx_tmdb_id.
const TableDef& Person() {
  static const TableDef t = Make(
      "person",
      {NotNull(Key(Text("guid"))), Text("zelk_id"), Text("imdb_id"), Int("tmdb_id"), NotNull(Text("lan")),
       Text("pinyin"), Text("name"), Text("original_name"), Text("also_know_as"), Text("biography"),
       Text("know_for_department"), Text("images"), Text("profile_path"), Int("gender"), Times("create_time"),
       Times("update_time")},
      {Index("idx_person_zelk_id", {"zelk_id"}), Index("idx_person_imdb_id", {"imdb_id"}),
       Index("idx_person_tmdb_id", {"tmdb_id"})});
  return t;
}

// A schedule stored without a status gets 1, whereas a missing interval stays NULL.
const TableDef& Schedule() {
  static const TableDef t = Make("schedule",
                                 {NotNull(Key(Text("guid"))), Text("name"), Text("type"), Int("interval"),
                                  Default(NotNull(Int("status")), V(std::int64_t{1})), Times("create_time"),
                                  Times("update_time")});
  return t;
}

const TableDef& SysMetadata() {
  static const TableDef t = [] {
    TableDef d = Make("sys_metadata", {NotNull(Key(Text("key"))), Text("value"), Int("private"),
                                       Times("create_time"), Times("update_time")});
    // Make has no parameter for this flag, so it is set on the local value before the definition
    // becomes constant. No other table here sets it.
    d.autoTimeSeconds = true;
    return d;
  }();
  return t;
}

// Only guid is unique; the same tag text may appear in several rows, for example under different
// types. The index on tag finds them all.
const TableDef& Tag() {
  static const TableDef t = Make("tag", {NotNull(Key(Text("guid"))), NotNull(Text("tag")), Text("type"), Text("zelk_id")},
                                 {Index("idx_tag_tag", {"tag"})});
  return t;
}

// uk_username refuses a second row with the same username. SQLite treats NULLs in a unique index
// as distinct, so rows without a username do not collide.
const TableDef& User() {
  static const TableDef t = Make("user",
                                 {Key(Text("guid")), Text("username"), Text("passwd"), Text("lan"),
                                  Int("last_login_time"), Int("is_admin"), Int("media_permission"), Int("status"),
                                  Times("create_time"), Times("update_time")},
                                 {Unique("uk_username", {"username"})});
  return t;
}

// One row per user and permission. An insert of just that pair carries status 1, so a permission
// meant to have another status must state it.
const TableDef& UserPermission() {
  static const TableDef t = Make("user_permission",
                                 {NotNull(Text("user_guid")), NotNull(Text("permission")),
                                  Default(NotNull(Int("status")), V(std::int64_t{1})), Times("create_time"),
                                  Times("update_time")},
                                 {Unique("uk_user_guid_permission", {"user_guid", "permission"})});
  return t;
}

// The unique index spans all three columns: a user may have the same source_id under two sources,
// but a repeat of the whole triple is refused. source_name takes no part in this.
const TableDef& UserSource() {
  static const TableDef t = Make("user_source",
                                 {NotNull(Text("user_guid")), NotNull(Text("source_id")), NotNull(Text("source")),
                                  Text("source_name"), Times("create_time"), Times("update_time")},
                                 {Unique("uk_user_guid_source", {"user_guid", "source_id", "source"})});
  return t;
}

// FirstRun leaves this table out; it comes from EveryStart. Every text column is required, while
// status and direct_download start at 0. idx_task_guid covers media_guid, not the task's own guid,
// which the key already serves.
const TableDef& DownloadTask() {
  static const TableDef t = Make("download_task",
                                 {NotNull(Key(Text("guid"))), NotNull(Text("media_guid")), NotNull(Text("user_guid")),
                                  NotNull(Text("resolution")), NotNull(Text("media_file")),
                                  NotNull(Text("output_file")), Zero(NotNull(Int("status"))),
                                  Zero(NotNull(Int("direct_download"))), Times("create_time"), Times("update_time")},
                                 {Index("idx_task_guid", {"media_guid"}), Index("idx_user_guid", {"user_guid"})});
  return t;
}

// Two Key columns form one composite key, so there is one row per item and user. The key begins
// with item_guid and serves lookups by item, which is why no index is listed.
const TableDef& ItemPlayConfig() {
  static const TableDef t = Make("item_play_config", {Key(Text("item_guid")), Key(Text("user_guid")),
                                                      Int("skip_opening"), Int("skip_ending")});
  return t;
}

// Holds 21 tables. download_task, item_play_config and kept_media are absent and stand in
// EveryStart instead.
const std::vector<const TableDef*>& FirstRun() {
  static const std::vector<const TableDef*> v = {
      &Item(),       &ItemAncestor(),  &ItemMedia(),     &ItemPerson(),    &ItemTag(),    &ItemUser(),
      &ItemUserFavorite(), &ItemUserPlay(), &MediaDelete(), &MediaProperty(), &MediaServer(), &MediaStream(),
      &MediadbConfig(), &Permission(), &Person(),       &Schedule(),      &SysMetadata(), &Tag(),
      &User(),       &UserPermission(), &UserSource()};
  return v;
}

// Eight of these eleven are also in FirstRun. A change to a definition that is not listed here,
// such as Person(), does not reach an existing database through this list.
const std::vector<const TableDef*>& EveryStart() {
  static const std::vector<const TableDef*> v = {&DownloadTask(), &ItemMedia(),      &MediadbConfig(), &MediaStream(),
                                                 &Item(),         &ItemPlayConfig(), &ItemUserPlay(),  &MediaServer(),
                                                 &ItemAncestor(), &ItemTag(),        &KeptMedia()};
  return v;
}

const std::vector<const TableDef*>& All() {
  static const std::vector<const TableDef*> v = [] {
    // `auto` makes a copy, so the push_backs leave FirstRun's own list at 21 while this one grows
    // to 24. A new table has to be added to FirstRun or here, or ReadBy will not report it.
    auto all = FirstRun();
    all.push_back(&DownloadTask());
    all.push_back(&ItemPlayConfig());
    all.push_back(&KeptMedia());
    return all;
  }();
  return v;
}

// The result follows the order of All(), and its views point at the names in the static
// definitions, so they outlive `sql`. For "SELECT item_guid, tag FROM item_tag" it gives item_tag
// and tag: the column name counts as the table tag, which can only report a table too many. item
// is not reported, because an underscore follows both of its matches. The search is
// case-sensitive, so statements must write table names in lower case.
std::vector<std::string_view> ReadBy(std::string_view sql) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes outside ASCII. The underscore counts as a letter, or item would be found inside
  // item_tag.
  auto partOfWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::vector<std::string_view> read;
  for (const TableDef* table : All()) {
    const std::string_view name = table->name;
    // A match inside a longer word does not settle the matter, so the search goes on one character
    // further; the name may still stand alone later.
    for (auto at = sql.find(name); at != std::string_view::npos; at = sql.find(name, at + 1)) {
      const auto end = at + name.size();
      // The tests for the start and end of the text come first, so that no character outside `sql`
      // is read.
      if ((at == 0 || !partOfWord(sql[at - 1])) && (end == sql.size() || !partOfWord(sql[end]))) {
        read.push_back(name);
        // One whole-word match is enough, and stopping here keeps each table in the result once.
        break;
      }
    }
  }
  return read;
}

}  // namespace zelk::storage::tables
