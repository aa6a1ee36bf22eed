#include "internal/storage/db/migrate.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "infra/textx/textx.h"

namespace zelk::db {

namespace {

Value ZeroOf(ColType t) {
  switch (t) {
    case ColType::Text: return std::string();
    case ColType::Real: return 0.0;
    default: return std::int64_t{0};
  }
}

std::string AddColumnSql(const TableDef& table, const ColumnDef& c) {
  // A table cut from another one would get the whole definition; ADD COLUMN
  // refuses NOT NULL without a default, so such a column gets its type's zero.
  TableDef one;
  one.name = "x";
  one.columns = {c};
  one.columns.front().primaryKey = false;
  if (c.notNull && !c.def) one.columns.front().def = ZeroOf(c.type);
  std::string def = CreateTableSql(one);  // CREATE TABLE "x" (<column>)
  const auto open = def.find('(');
  return "ALTER TABLE " + Quote(table.name) + " ADD COLUMN " + def.substr(open + 1, def.size() - open - 2);
}

// SQLite's names of columns and collations ignore ASCII letter case.
bool SameName(std::string_view a, std::string_view b) {
  return textx::EqualsIgnoreAsciiCase(a, b);
}

// Whether the file's index of that name has the described key columns, in
// order, with the described uniqueness and letter-case rule.
Expected<bool> SameIndex(Conn& conn, const TableDef& table, const IndexDef& index) {
  auto keys = conn.Query(Sql("SELECT name, coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno"),
                         {Value(index.name)});
  if (!keys) return std::unexpected(keys.error());
  if (keys->rows.size() != index.columns.size()) return false;
  for (std::size_t i = 0; i < index.columns.size(); ++i) {
    if (!SameName(AsText(keys->rows[i][0]), index.columns[i])) return false;
    if (SameName(AsText(keys->rows[i][1]), "NOCASE") != index.nocase) return false;
  }
  auto flags = conn.Query(Sql("SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?"),
                          {Value(table.name), Value(index.name)});
  if (!flags) return std::unexpected(flags.error());
  if (flags->rows.empty() || (AsInt(flags->rows.front()[0]) != 0) != index.unique ||
      (AsInt(flags->rows.front()[1]) != 0) != !index.where.empty()) {
    return false;
  }
  if (index.where.empty()) return true;
  // The file keeps the statement that made the index: its condition is what
  // follows the last WHERE.
  auto made = conn.Query(Sql("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?"), {Value(index.name)});
  if (!made) return std::unexpected(made.error());
  if (made->rows.empty()) return false;
  const std::string text = AsText(made->rows.front().front());
  const auto at = text.rfind(" WHERE ");
  return at != std::string::npos && text.substr(at + 7) == index.where;
}

Status MigrateOne(Conn& conn, const TableDef& table, MigrateReport& report) {
  auto exists = TableExists(conn, table.name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    if (auto r = conn.Exec(SqlGen::Make(CreateTableSql(table))); !r) return std::unexpected(r.error());
    report.createdTables.push_back(table.name);
  } else {
    auto info = conn.Query(SqlGen::Make("SELECT name FROM pragma_table_info(?)"), {Value(table.name)});
    if (!info) return std::unexpected(info.error());
    std::set<std::string> have;
    for (const auto& row : info->rows) have.insert(AsText(row.front()));
    for (const auto& c : table.columns) {
      if (have.contains(c.name)) continue;
      if (auto r = conn.Exec(SqlGen::Make(AddColumnSql(table, c))); !r) return std::unexpected(r.error());
      report.addedColumns.push_back(table.name + "." + c.name);
    }
  }
  auto idx = conn.Query(Sql("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?"),
                        {Value(table.name)});
  if (!idx) return std::unexpected(idx.error());
  std::set<std::string> have;
  for (const auto& row : idx->rows) have.insert(AsText(row.front()));
  for (const auto& index : table.indexes) {
    if (have.contains(index.name)) {
      // An index whose keys have changed since the file was made (a wider,
      // covering one in place of a single column) is made again.
      auto same = SameIndex(conn, table, index);
      if (!same) return std::unexpected(same.error());
      if (*same) continue;
      if (auto r = conn.Exec(SqlGen::Make("DROP INDEX " + Quote(index.name))); !r) return std::unexpected(r.error());
      report.rebuiltIndexes.push_back(index.name);
    } else {
      report.addedIndexes.push_back(index.name);
    }
    if (auto r = conn.Exec(SqlGen::Make(CreateIndexSql(table, index))); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

Expected<bool> TableExists(Conn& conn, std::string_view table) {
  auto rows = conn.Query(Sql("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"),
                         {Value(std::string(table))});
  if (!rows) return std::unexpected(rows.error());
  return !rows->rows.empty();
}

Expected<MigrateReport> Migrate(Conn& conn, std::span<const TableDef* const> tables) {
  if (auto r = conn.Exec(Sql("BEGIN IMMEDIATE")); !r) return std::unexpected(r.error());
  MigrateReport report;
  for (const TableDef* t : tables) {
    if (auto r = MigrateOne(conn, *t, report); !r) {
      (void)conn.Exec(Sql("ROLLBACK"));
      return std::unexpected(r.error());
    }
  }
  if (auto r = conn.Exec(Sql("COMMIT")); !r) {
    (void)conn.Exec(Sql("ROLLBACK"));
    return std::unexpected(r.error());
  }
  return report;
}

}  // namespace zelk::db
