/*
 * Turns column names and values into INSERT, UPDATE, DELETE and counting statements and runs them
 * on a connection. Values travel as bound arguments while names are quoted into the SQL text, so
 * names, placeholders and arguments must keep the same order. InsertRows expects columns its
 * caller has already stamped, whereas UpdateColumns stamps for itself and UpdateByKey goes through
 * it.
 */
#include "internal/storage/db/mapper.h"

#include <bit>

#include "infra/clock/clock.h"

namespace zelk::db::detail {

void StampSeconds(const TableDef& table, Columns& cols, bool insert) {
  if (!table.autoTimeSeconds) return;
  // Read once, so that all rows of a batch carry the same time.
  const std::int64_t now = clock::NowSeconds();
  auto stamp = [&](std::string_view name, bool onlyZero) {
    auto it = std::find(cols.names.begin(), cols.names.end(), name);
    if (it == cols.names.end()) {
      if (!table.Has(name)) return;
      cols.names.emplace_back(name);
      // Each row grows along with the names; InsertRows relies on every row being as wide as the
      // name list.
      for (auto& row : cols.rows) row.emplace_back(now);
      return;
    }
    const auto i = static_cast<std::size_t>(it - cols.names.begin());
    for (auto& row : cols.rows) {
      if (!onlyZero || IsZero(row[i])) row[i] = now;
    }
  };
  // A creation time the record already carries is kept, while update_time is overwritten even when
  // the caller supplied one.
  if (insert) stamp("create_time", true);
  stamp("update_time", false);
}

constexpr std::size_t kMaxRowsPerInsert = 64;

Expected<std::int64_t> InsertRows(Conn& conn, const TableDef& table, const Columns& cols, bool upsert) {
  if (cols.rows.empty()) return 0;
  const std::size_t width = cols.names.size();
  std::string head = "INSERT INTO " + Quote(table.name) + " (";
  std::string tuple = "(";
  for (std::size_t i = 0; i < width; ++i) {
    head += (i ? "," : "") + Quote(cols.names[i]);
    tuple += i ? ",?" : "?";
  }
  head += ") VALUES ";
  tuple += ")";
  std::string tail;
  const auto key = table.PrimaryKey();
  // Without a primary key there is no conflict target, so an upsert then runs as a plain insert.
  if (upsert && !key.empty()) {
    tail = " ON CONFLICT (";
    for (std::size_t i = 0; i < key.size(); ++i) tail += (i ? "," : "") + Quote(key[i]);
    tail += ") DO ";
    std::string sets;
    for (const auto& n : cols.names) {
      if (std::find(key.begin(), key.end(), n) != key.end()) continue;
      sets += (sets.empty() ? "" : ",") + Quote(n) + "=excluded." + Quote(n);
    }
    // When the key columns are the only ones written, nothing is left to set and an existing row
    // stays as it is.
    tail += sets.empty() ? "NOTHING" : "UPDATE SET " + sets;
  }

  // Rows go in statements of a power-of-two count up to kMaxRowsPerInsert, so
  // that a table has a handful of insert shapes for the statement cache to
  // keep rather than one per batch size.
  const std::size_t limit = static_cast<std::size_t>(std::max(conn.VariableLimit(), 1));
  // At least one row per statement, even if a row is wider than the limit: bit_floor(0) is 0, and
  // a zero count would keep the loop below from advancing. With a limit of 999 and 20 columns, 49
  // rows fit and perStatement is 32.
  const std::size_t fit = std::max<std::size_t>(1, width ? limit / width : 1);
  const std::size_t perStatement = std::bit_floor(std::min(fit, kMaxRowsPerInsert));
  std::int64_t changed = 0;
  for (std::size_t start = 0, count = 0; start < cols.rows.size(); start += count) {
    // The remainder is cut into powers of two as well: 100 rows at 32 per statement go as 32, 32,
    // 32 and 4.
    count = std::min(perStatement, std::bit_floor(cols.rows.size() - start));
    const std::size_t end = start + count;
    std::string sql = head;
    Args args;
    args.reserve((end - start) * width);
    for (std::size_t r = start; r < end; ++r) {
      sql += (r == start ? "" : ",") + tuple;
      for (const auto& v : cols.rows[r]) args.emplace_back(v);
    }
    sql += tail;
    auto n = conn.Exec(SqlGen::Make(std::move(sql)), args);
    if (!n) return n;
    changed += *n;
  }
  return changed;
}

Expected<std::int64_t> UpdateByKey(Conn& conn, const TableDef& table, const ChangeSet& set,
                                   const std::vector<std::pair<std::string, Value>>& key) {
  Filter where;
  for (const auto& [col, v] : key) where.Eq(col, v);
  return UpdateColumns(conn, table, set, where);
}

}  // namespace zelk::db::detail

namespace zelk::db {

Expected<std::int64_t> UpdateColumns(Conn& conn, const TableDef& table, const ChangeSet& set, const Filter& where) {
  // Checked before stamping, so an empty set does not touch update_time either.
  if (set.empty()) return 0;
  if (where.Empty()) return Fail("update of " + table.name + " without conditions");
  detail::Columns cols;
  cols.rows.emplace_back();
  for (const auto& [name, v] : set) {
    if (!table.Has(name)) return Fail("invalid column: " + name);
    cols.names.push_back(name);
    cols.rows.front().push_back(v);
  }
  detail::StampSeconds(table, cols, false);
  std::string sql = "UPDATE " + Quote(table.name) + " SET ";
  Args args;
  for (std::size_t i = 0; i < cols.names.size(); ++i) {
    sql += (i ? "," : "") + Quote(cols.names[i]) + "=?";
    args.emplace_back(cols.rows.front()[i]);
  }
  // Rendered after the SET values are in args, because the condition's placeholders follow theirs
  // in the statement.
  auto cond = where.Render(table, {}, args);
  if (!cond) return std::unexpected(cond.error());
  return conn.Exec(SqlGen::Make(sql + *cond), args);
}

Expected<std::int64_t> Delete(Conn& conn, const TableDef& table, const Filter& where) {
  if (where.Empty()) return Fail("delete from " + table.name + " without conditions");
  Args args;
  auto cond = where.Render(table, {}, args);
  if (!cond) return std::unexpected(cond.error());
  return conn.Exec(SqlGen::Make("DELETE FROM " + Quote(table.name) + *cond), args);
}

Expected<std::int64_t> Count(Conn& conn, const Select& q) {
  auto built = q.BuildCount();
  if (!built) return std::unexpected(built.error());
  auto row = conn.QueryRow(built->sql, built->args);
  if (!row) return std::unexpected(row.error());
  return AsInt(row->front());
}

}  // namespace zelk::db
