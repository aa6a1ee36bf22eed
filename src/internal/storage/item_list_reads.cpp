#include "internal/storage/item_list_reads.h"

#include "infra/zlog/zlog.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {
namespace {

// Rows of (key text, value) in the order read; the first row of a key wins.
template <class V, class Read>
std::unordered_map<std::string, V> FirstPerKey(const db::Statement& sql, const db::Args& args, const char* message,
                                               Read read) {
  auto rows = kit::WithLease([&](db::Conn& c) { return c.Query(sql, args); });
  std::unordered_map<std::string, V> out;
  if (!rows) {
    zlog::Error(fmt::runtime(message), rows.error().Text());
    return out;
  }
  for (const auto& row : rows->rows) out.try_emplace(db::AsText(row[0]), read(row[1]));
  return out;
}

// Tags of one item joined by this byte, which no tag holds.
constexpr char kTagSeparator = '\x1f';

}  // namespace

void AppendPageTags(std::string_view joined, std::vector<std::string>& tags) {
  while (!joined.empty()) {
    const std::size_t end = joined.find(kTagSeparator);
    tags.emplace_back(joined.substr(0, end));
    joined = end == std::string_view::npos ? std::string_view() : joined.substr(end + 1);
  }
}

// Each item's newest video duration and resolution tags are on its row
// (list_columns.h); its library links are found through their covering
// index, so the page is not sorted as a whole.
db::Statement ListPageStatement(const SqlLimitReq& columns, bool withLibrary) {
  std::string text = "SELECT ";
  for (const std::string& c : columns.Columns) {
    if (tables::Item().Has(c)) text += "item." + c + ", ";
  }
  if (text == "SELECT ") text += "item.*, ";
  text += "item.newest_video_duration AS newest_video_duration, item.resolution_tags AS page_tags";
  if (withLibrary) {
    // An item's links in the order of its rows, as GetFirstLibraryOfItems
    // meets them.
    text +=
        ", (SELECT ia.ancestor_guid FROM item_ancestor ia WHERE ia.item_guid = item.guid AND ia.ancestor_guid IN "
        "(SELECT value FROM json_each(?)) ORDER BY ia.rowid LIMIT 1) AS first_library";
  }
  text += " FROM item WHERE item.guid IN (SELECT value FROM json_each(?))";
  return db::SqlGen::Make(std::move(text));
}

namespace {

// Reads the item columns through the item mapping and the two computed ones
// itself.
class ListPageReader final : public db::RowReader {
 public:
  explicit ListPageReader(std::vector<ListPageRow>& out) : out_(out) {}

  const void* PlanKey() const override { return &kPlanKey; }

  db::ColumnPlan Plan(const std::vector<std::string_view>& columns) const override {
    const auto& fields = ItemMapping().Fields();
    db::ColumnPlan plan(columns.size(), kSkipped);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == "newest_video_duration") {
        plan[i] = kDuration;
      } else if (columns[i] == "page_tags") {
        plan[i] = kTags;
      } else if (columns[i] == "first_library") {
        plan[i] = kLibrary;
      } else {
        for (std::size_t f = 0; f < fields.size(); ++f) {
          if (fields[f].column == columns[i]) {
            plan[i] = static_cast<int>(f);
            break;
          }
        }
      }
    }
    return plan;
  }

  void Read(const db::RowView& row, const db::ColumnPlan& plan) override {
    ListPageRow& r = out_.emplace_back();
    const auto& fields = ItemMapping().Fields();
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const int column = static_cast<int>(i);
      if (plan[i] == kDuration) {
        r.NewestVideoDuration = row.Int(column);
      } else if (plan[i] == kTags) {
        AppendPageTags(row.Text(column), r.Tags);
      } else if (plan[i] == kLibrary) {
        r.FirstLibrary = row.Text(column);
      } else if (plan[i] >= 0) {
        const auto& f = fields[static_cast<std::size_t>(plan[i])];
        f.read(r.Row, row, column, f.target.get());
      }
    }
  }

 private:
  static constexpr int kSkipped = -1, kDuration = -2, kTags = -3, kLibrary = -4;
  static constexpr char kPlanKey = 0;
  std::vector<ListPageRow>& out_;
};

}  // namespace

std::vector<ListPageRow> GetListPageRows(const std::vector<std::string>& itemGuids, const SqlLimitReq& columns,
                                         const std::vector<std::string>& libraryGuids) {
  std::vector<ListPageRow> out;
  if (itemGuids.empty()) return out;
  out.reserve(itemGuids.size());
  ListPageReader reader(out);
  db::Args args;
  if (!libraryGuids.empty()) args.emplace_back(ToList(libraryGuids));
  args.emplace_back(ToList(itemGuids));
  auto read = kit::WithLease(
      [&](db::Conn& c) { return c.Read(ListPageStatement(columns, !libraryGuids.empty()), args, reader); });
  if (!read) {
    zlog::Error("select list page rows error : {}", read.error().Text());
    out.clear();
  }
  return out;
}

std::unordered_map<std::string, std::string> GetFirstLibraryOfItems(const std::vector<std::string>& itemGuids,
                                                                    const std::vector<std::string>& libraryGuids) {
  if (itemGuids.empty() || libraryGuids.empty()) return {};
  // An item's links in the order of its rows, as the one-item read meets them.
  return FirstPerKey<std::string>(
      db::Sql("SELECT item_guid, ancestor_guid FROM item_ancestor WHERE item_guid IN (SELECT value FROM json_each(?)) "
              "AND ancestor_guid IN (SELECT value FROM json_each(?)) ORDER BY item_guid, rowid"),
      {ToList(itemGuids), ToList(libraryGuids)}, "select item ancestors error : {}",
      [](const db::Value& v) { return db::AsText(v); });
}

std::unordered_map<std::string, std::int64_t> GetNewestVideoDurationOfItems(const std::vector<std::string>& itemGuids) {
  if (itemGuids.empty()) return {};
  // Streams of equal creation time in the order the one-item read meets
  // them: by media file, then by row.
  return FirstPerKey<std::int64_t>(
      db::Sql("SELECT im.item_guid, ms.duration FROM media_stream ms JOIN item_media im ON im.guid = ms.media_guid "
              "WHERE im.item_guid IN (SELECT value FROM json_each(?)) AND ms.codec_type = 'video' "
              "ORDER BY im.item_guid, ms.create_time DESC, ms.media_guid, ms.rowid"),
      {ToList(itemGuids)}, "select media stream error: {}", [](const db::Value& v) { return db::AsInt(v); });
}

std::unordered_map<std::string, std::vector<Item>> GetSeasonsOfShows(const std::vector<std::string>& showGuids) {
  std::unordered_map<std::string, std::vector<Item>> out;
  if (showGuids.empty()) return out;
  db::Select q(tables::Item());
  // The parent index meets one parent's rows in row order, as the one-show
  // read does.
  q.Columns("guid, parent_guid, season_number, first_air_date, last_air_date, air_date")
      .Where("parent_guid IN (SELECT value FROM json_each(?)) AND type = ?",
             {ToList(showGuids), db::Value(itemtype::Season.Name())})
      .OrderBy("parent_guid, rowid");
  for (Item& season : kit::List(ItemMapping(), q, "select tv season error : {}")) {
    std::string show = season.ParentGuid;
    out[show].push_back(std::move(season));
  }
  return out;
}

std::unordered_map<std::string, std::int64_t> CountChildrenOfType(const std::vector<std::string>& parentGuids,
                                                                  const itemtype::ItemType& type) {
  if (parentGuids.empty()) return {};
  return FirstPerKey<std::int64_t>(
      db::Sql(
          "SELECT parent_guid, count(*) FROM item WHERE parent_guid IN (SELECT value FROM json_each(?)) AND type = ? "
          "GROUP BY parent_guid"),
      {ToList(parentGuids), db::Value(type.Name())}, "count item error : {}",
      [](const db::Value& v) { return db::AsInt(v); });
}

}  // namespace zelk::storage
