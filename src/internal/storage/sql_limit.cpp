/*
 * Turns a list request's columns, sorting and paging into SQL, either as text pieces or applied to
 * a query builder. A preset OrderText wins over the requested sort, which must pass CheckOrder or
 * gives way to a default. Requested columns that the table lacks are dropped before they reach the
 * SQL.
 */
#include "internal/storage/storage.h"

namespace zelk::storage {

namespace {
constexpr std::string_view kDefaultOrder = "update_time DESC";
}

std::string SqlLimitReq::GetSelectColumns(const db::TableDef& listed) const {
  std::string out;
  for (const auto& c : Columns) {
    if (!listed.Has(c)) continue;
    out += (out.empty() ? "" : ",") + c;
  }
  return out.empty() ? "*" : out;
}

// Without an OrderText, SortColumn and SortType are rewritten to the text used, or cleared when
// unusable.
std::string SqlLimitReq::GetOrderString(const db::TableDef& listed, std::string_view alias) {
  if (!OrderText.Empty()) return std::string(OrderText.Text());
  auto term = db::CheckOrder(listed, SortColumn, SortType, alias);
  if (!term) {
    // Anything unusable counts as not given.
    SortColumn.clear();
    SortType.clear();
    return std::string(kDefaultOrder);
  }
  // NOCASE sorts alien beside Alien, where SQLite's default order puts capitals first.
  if (term->bareName == "sort_title") SortColumn = term->column + " COLLATE NOCASE";
  else SortColumn = term->column;
  if (SortType.empty()) SortType = "desc";
  return SortColumn + " " + SortType;
}

void SqlLimitReq::Apply(db::Select& q, std::string_view alias, db::Sql fallback) {
  if (!OrderText.Empty()) {
    q.OrderBy(OrderText);
  } else if (auto term = db::CheckOrder(q.Table(), SortColumn, SortType, alias)) {
    if (term->direction.empty()) term->direction = "desc";
    q.OrderBy(*term, term->bareName == "sort_title");
  } else {
    q.OrderBy(fallback);
  }
  std::vector<std::string> cols;
  for (const auto& c : Columns) {
    if (q.Table().Has(c)) cols.push_back(c);
  }
  if (!cols.empty()) q.Columns(std::move(cols));
  // Page 3 of size 20 skips 40 rows; a size of zero or less sets no limit.
  if (PageSize > 0) {
    const std::int64_t page = Page > 1 ? Page : 1;
    // Client page numbers: clamp instead of overflowing.
    const std::int64_t offset =
        page - 1 > INT64_MAX / PageSize ? INT64_MAX : (page - 1) * PageSize;
    q.Limit(PageSize).Offset(offset);
  }
}

}  // namespace zelk::storage
