#include "internal/storage/db/migrate.h"

#include <set>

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
    if (have.contains(index.name)) continue;
    if (auto r = conn.Exec(SqlGen::Make(CreateIndexSql(table, index))); !r) return std::unexpected(r.error());
    report.addedIndexes.push_back(index.name);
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
