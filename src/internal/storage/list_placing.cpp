/*
 * Finds where items belong in a kept list order without reading the whole order again. Sort keys
 * are fetched from the item table by guid, compared term by term, and used to binary search the
 * order for several items at once. The keys of the joining items are passed in, while those of the
 * order's members are read as the search reaches them. A failed read yields nullopt instead of a
 * partial answer.
 */
#include "internal/storage/list_placing.h"

#include <algorithm>

#include "infra/zlog/zlog.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/order_compare.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

std::optional<SortKeys> ReadSortKeys(db::Conn& conn, const std::vector<SortTerm>& sort,
                                     const std::vector<std::string>& guids) {
  std::vector<std::string> columns{"item.guid"};
  for (const SortTerm& t : sort) columns.push_back(t.column);
  db::Select q(tables::Item());
  q.Columns(std::move(columns)).Where("item.guid in (SELECT value FROM json_each(?))", {ToList(guids)});
  auto built = q.Build();
  if (!built) {
    zlog::Error("build list sort keys error : {}", built.error().Text());
    return std::nullopt;
  }
  auto rows = conn.Query(built->sql, built->args);
  if (!rows) {
    zlog::Error("read list sort keys error : {}", rows.error().Text());
    return std::nullopt;
  }
  SortKeys out;
  for (auto& row : rows->rows) {
    std::string guid = db::AsText(row.front());
    // With the guid gone, row[i] lines up with sort[i].
    row.erase(row.begin());
    for (std::size_t i = 0; i < sort.size(); ++i) {
      // Directories become 0 and other types 1, so an ascending term puts directories first.
      if (sort[i].foldersFirst)
        row[i] = db::Value(std::int64_t{row[i] == db::Value(itemtype::Directory.Name()) ? 0 : 1});
    }
    out.emplace(std::move(guid), std::move(row));
  }
  return out;
}

int CompareSortKeys(const std::vector<SortTerm>& sort, const std::vector<db::Value>& a,
                    const std::vector<db::Value>& b) {
  for (std::size_t i = 0; i < sort.size(); ++i) {
    const int r = db::CompareAsOrdered(a[i], b[i], sort[i].collation);
    if (r != 0) return sort[i].desc ? -r : r;
  }
  return 0;
}

// Returns, for each joining item, the index in `base` of the first member not sorting before it,
// so ties go ahead of their equals. `base` must already follow `sort`, and `keys` must hold every
// joining guid.
std::optional<std::vector<std::size_t>> PlaceAmong(db::Conn& conn, const std::vector<SortTerm>& sort,
                                                   const ListOrders::Kept& base,
                                                   const std::vector<std::string>& joining, const SortKeys& keys) {
  const std::size_t k = joining.size();
  std::vector<std::size_t> lo(k, 0), hi(k, base.size());
  for (;;) {
    std::vector<std::size_t> mids;
    for (std::size_t j = 0; j < k; ++j) {
      if (lo[j] < hi[j]) mids.push_back(lo[j] + (hi[j] - lo[j]) / 2);
    }
    if (mids.empty()) return lo;
    std::sort(mids.begin(), mids.end());
    // Searches share reads: with 1000 members, two items both probe 500 first, one key read, then
    // perhaps 250 and 750.
    mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
    const std::vector<std::string> members = base.GuidsAt(mids);
    auto memberKeys = ReadSortKeys(conn, sort, members);
    if (!memberKeys) return std::nullopt;
    for (std::size_t j = 0; j < k; ++j) {
      if (lo[j] >= hi[j]) continue;
      const std::size_t mid = lo[j] + (hi[j] - lo[j]) / 2;
      const std::size_t at = static_cast<std::size_t>(std::lower_bound(mids.begin(), mids.end(), mid) - mids.begin());
      auto member = memberKeys->find(members[at]);
      // A member without a row has no key to compare, so the placing is given up.
      if (member == memberKeys->end()) return std::nullopt;
      if (CompareSortKeys(sort, member->second, keys.at(joining[j])) < 0) {
        lo[j] = mid + 1;
      } else {
        hi[j] = mid;
      }
    }
  }
}

// The kept order of a list (`list`, its statement unpaged, sorting by

}  // namespace zelk::storage
