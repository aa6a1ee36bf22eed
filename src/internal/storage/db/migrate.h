// Schema migration from table descriptions: missing tables are created,
// missing columns and indexes added, and a described index whose keys differ
// from the description is made again; no table or column is ever dropped,
// renamed or retyped, no index the descriptions do not name is touched, and
// existing rows stay.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/schema.h"

namespace zelk::db {

struct MigrateReport {
  std::vector<std::string> createdTables;
  std::vector<std::string> addedColumns;  // "table.column"
  std::vector<std::string> addedIndexes;
  std::vector<std::string> rebuiltIndexes;  // same name, other keys before
  bool Empty() const {
    return createdTables.empty() && addedColumns.empty() && addedIndexes.empty() && rebuiltIndexes.empty();
  }
};

Expected<bool> TableExists(Conn& conn, std::string_view table);

// Migrates every table in one write transaction: all of it or none of it.
Expected<MigrateReport> Migrate(Conn& conn, std::span<const TableDef* const> tables);

}  // namespace zelk::db
