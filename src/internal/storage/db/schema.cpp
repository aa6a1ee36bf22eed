/*
 * Builds SQLite DDL text from table descriptions. The column and index helpers take a definition
 * by value, adjust it and hand it back, so they nest, as in NotNull(Key(Text("guid"))).
 * CreateTableSql and CreateIndexSql then turn the finished TableDef and IndexDef into statements,
 * passing identifiers through Quote and defaults through Literal. No state is kept and no database
 * is touched; the result is only text.
 */
#include "internal/storage/db/schema.h"

#include <fmt/format.h>

namespace zelk::db {

std::string AsText(const Value& v) {
  // The case numbers are positions in the Value variant: 1 integer, 2 real, 3 text. NULL, at
  // position 0, takes the default branch and gives an empty string. Reordering the variant would
  // break this switch and the one in Literal.
  switch (v.index()) {
    case 1: return std::to_string(std::get<std::int64_t>(v));
    case 2: return fmt::format("{}", std::get<double>(v));
    case 3: return std::get<std::string>(v);
    default: return {};
  }
}

// The pointer refers into columns, so it is valid only until that vector reallocates or the table
// goes away. Names must match exactly, letter case included.
const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

// Names come out in the order the columns are declared, which also becomes the column order of the
// PRIMARY KEY clause.
std::vector<std::string> TableDef::PrimaryKey() const {
  std::vector<std::string> key;
  for (const auto& c : columns) {
    if (c.primaryKey) key.push_back(c.name);
  }
  return key;
}

namespace {
ColumnDef Make(std::string name, ColType type) {
  ColumnDef c;
  c.name = std::move(name);
  c.type = type;
  return c;
}
}  // namespace

ColumnDef Text(std::string name) { return Make(std::move(name), ColType::Text); }
ColumnDef Int(std::string name) { return Make(std::move(name), ColType::Integer); }
ColumnDef Bool(std::string name) { return Make(std::move(name), ColType::Numeric); }
ColumnDef Real(std::string name) { return Make(std::move(name), ColType::Real); }
ColumnDef NotNull(ColumnDef c) {
  c.notNull = true;
  return c;
}
ColumnDef Key(ColumnDef c) {
  c.primaryKey = true;
  return c;
}
ColumnDef Default(ColumnDef c, Value def) {
  c.def = std::move(def);
  return c;
}
IndexDef Index(std::string name, std::vector<std::string> columns) {
  IndexDef index;
  index.name = std::move(name);
  index.columns = std::move(columns);
  return index;
}
IndexDef Unique(std::string name, std::vector<std::string> columns) {
  IndexDef index = Index(std::move(name), std::move(columns));
  index.unique = true;
  return index;
}

IndexDef NoCase(IndexDef index) {
  index.nocase = true;
  return index;
}
IndexDef Partial(IndexDef index, std::string where) {
  index.where = std::move(where);
  return index;
}

std::string Quote(std::string_view identifier) {
  std::string out = "\"";
  for (char ch : identifier) {
    // An embedded quote stays part of the identifier: a"b becomes "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

std::string Literal(const Value& v) {
  switch (v.index()) {
    case 1: return std::to_string(std::get<std::int64_t>(v));
    case 2: return fmt::format("{}", std::get<double>(v));
    case 3: {
      std::string out = "'";
      for (char ch : std::get<std::string>(v)) {
        // The same doubling for text: it's becomes 'it''s'.
        if (ch == '\'') out += '\'';
        out += ch;
      }
      return out + "'";
    }
    default: return "NULL";
  }
}

namespace {
std::string_view TypeName(ColType t) {
  switch (t) {
    case ColType::Text: return "text";
    case ColType::Integer: return "integer";
    case ColType::Numeric: return "numeric";
    case ColType::Real: return "real";
  }
  return "text";
}
}  // namespace

std::string CreateTableSql(const TableDef& table) {
  std::string sql = "CREATE TABLE " + Quote(table.name) + " (";
  const auto key = table.PrimaryKey();
  bool firstCol = true;
  for (const auto& c : table.columns) {
    if (!firstCol) sql += ",";
    firstCol = false;
    sql += Quote(c.name);
    sql += ' ';
    sql += TypeName(c.type);
    if (c.notNull) sql += " NOT NULL";
    // A default holding NULL still writes DEFAULT NULL; only an absent one writes no clause.
    if (c.def) sql += " DEFAULT " + Literal(*c.def);
  }
  // A table-level clause allows a key of several columns: a and c give PRIMARY KEY ("a","c").
  if (!key.empty()) {
    sql += ",PRIMARY KEY (";
    for (std::size_t i = 0; i < key.size(); ++i) sql += (i ? "," : "") + Quote(key[i]);
    sql += ")";
  }
  return sql + ")";
}

std::string CreateIndexSql(const TableDef& table, const IndexDef& index) {
  std::string sql = index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  sql += Quote(index.name) + " ON " + Quote(table.name) + "(";
  for (std::size_t i = 0; i < index.columns.size(); ++i) {
    sql += (i ? "," : "") + Quote(index.columns[i]) + (index.nocase ? " COLLATE NOCASE" : "");
  }
  sql += ")";
  // The condition is added verbatim, so it must already be valid SQL with its own quoting.
  if (!index.where.empty()) sql += " WHERE " + index.where;
  return sql;
}

}  // namespace zelk::db
