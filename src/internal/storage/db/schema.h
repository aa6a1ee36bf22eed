// Table descriptions: the one place that says what a table holds. Creation,
// migration, identifier checks and record mapping all read from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/db/value.h"

namespace zelk::db {

enum class ColType { Text, Integer, Numeric, Real };

struct ColumnDef {
  std::string name;
  ColType type = ColType::Text;
  bool notNull = false;
  bool primaryKey = false;
  // Declared DEFAULT; on insert it also replaces a field left at zero.
  std::optional<Value> def;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  // Index text columns case-insensitively, for reads that sort or match with
  // COLLATE NOCASE.
  bool nocase = false;
  // A partial index holds only the rows this condition (a constant written
  // in the program) selects; a read uses it only when its own WHERE has the
  // very same term. Empty: every row.
  std::string where;
};

// How single-row reads pick "the first" row when several match.
enum class FirstOrder { PrimaryKey, FirstColumn, None };

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
  FirstOrder first = FirstOrder::PrimaryKey;
  // The layer fills create_time (when zero) and update_time in Unix seconds.
  bool autoTimeSeconds = false;

  const ColumnDef* Find(std::string_view column) const;
  bool Has(std::string_view column) const { return Find(column) != nullptr; }
  std::vector<std::string> PrimaryKey() const;
};

// Column-definition shorthands for the descriptions.
ColumnDef Text(std::string name);
ColumnDef Int(std::string name);
ColumnDef Bool(std::string name);
ColumnDef Real(std::string name);
ColumnDef NotNull(ColumnDef c);
ColumnDef Key(ColumnDef c);
ColumnDef Default(ColumnDef c, Value def);
IndexDef Index(std::string name, std::vector<std::string> columns);
IndexDef Unique(std::string name, std::vector<std::string> columns);
IndexDef NoCase(IndexDef index);
IndexDef Partial(IndexDef index, std::string where);

// "name" with embedded quotes doubled; every identifier in generated SQL goes
// through this, so keyword column names (index, order, key, ...) just work.
std::string Quote(std::string_view identifier);
// A SQL literal for a default value.
std::string Literal(const Value& v);

// The statements that create the table and its indexes from nothing.
std::string CreateTableSql(const TableDef& table);
std::string CreateIndexSql(const TableDef& table, const IndexDef& index);

}  // namespace zelk::db
