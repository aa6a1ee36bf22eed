// Record <-> row mapping and the write modes every table uses:
//   Insert / InsertMany  a field at its zero value takes the column's default
//   UpdateColumns        writes exactly the named columns, zeros included
//   UpdateNonZero        writes the record's non-zero fields, by primary key
//   Save                 writes every field (insert, or update on key conflict)
// Reads map columns by name; NULL reads back as the field's zero value.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/query.h"
#include "internal/storage/db/schema.h"

namespace zelk::db {

template <class R>
struct Field {
  std::string column;
  std::function<Value(const R&)> get;
  std::function<void(R&, const Value&)> set;
};

// A field bound to a member: text, any integer or bool, or floating point.
template <class R, class T>
Field<R> Col(std::string column, T R::*member) {
  Field<R> f;
  f.column = std::move(column);
  f.get = [member](const R& r) -> Value {
    if constexpr (std::is_same_v<T, std::string>) {
      return r.*member;
    } else if constexpr (std::is_same_v<T, bool>) {
      return static_cast<std::int64_t>(r.*member ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<std::int64_t>(r.*member);
    } else {
      static_assert(std::is_floating_point_v<T>);
      return static_cast<double>(r.*member);
    }
  };
  f.set = [member](R& r, const Value& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      r.*member = AsText(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      r.*member = AsInt(v) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      r.*member = static_cast<T>(AsInt(v));
    } else {
      r.*member = static_cast<T>(AsReal(v));
    }
  };
  return f;
}

// How one record type maps onto its table.
template <class R>
class Mapping {
 public:
  // Every field must name a column of `table`; a mistake here is a program
  // error found by the first test that touches the table.
  Mapping(const TableDef& table, std::vector<Field<R>> fields, std::function<void(R&)> beforeInsertOrSave = {})
      : table_(&table), fields_(std::move(fields)), hook_(std::move(beforeInsertOrSave)) {
    for (const auto& f : fields_) {
      if (!table.Has(f.column)) throw std::logic_error("no column " + f.column + " in " + table.name);
    }
  }
  const TableDef& Table() const { return *table_; }
  const std::vector<Field<R>>& Fields() const { return fields_; }
  void BeforeInsertOrSave(R& r) const {
    if (hook_) hook_(r);
  }

  std::vector<R> ReadAll(const Rows& rows) const {
    std::vector<int> pos;
    for (const auto& f : fields_) pos.push_back(rows.Column(f.column));
    std::vector<R> out;
    out.reserve(rows.rows.size());
    for (const auto& row : rows.rows) {
      R r{};
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (pos[i] >= 0) fields_[i].set(r, row[static_cast<std::size_t>(pos[i])]);
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  const TableDef* table_;
  std::vector<Field<R>> fields_;
  std::function<void(R&)> hook_;
};

using ChangeSet = std::map<std::string, Value>;

// Non-template halves (SQL generation and execution).
namespace detail {
struct Columns {
  std::vector<std::string> names;
  std::vector<std::vector<Value>> rows;
};
Expected<std::int64_t> InsertRows(Conn& conn, const TableDef& table, const Columns& cols, bool upsert);
Expected<std::int64_t> UpdateByKey(Conn& conn, const TableDef& table, const ChangeSet& set,
                                   const std::vector<std::pair<std::string, Value>>& key);
void StampSeconds(const TableDef& table, Columns& cols, bool insert);
}  // namespace detail

// Values of a record for writing; `zeroToDefault` applies the insert rule.
template <class R>
detail::Columns RecordColumns(const Mapping<R>& m, const std::vector<const R*>& recs, bool zeroToDefault) {
  detail::Columns cols;
  for (const auto& f : m.Fields()) cols.names.push_back(f.column);
  for (const R* r : recs) {
    std::vector<Value> row;
    row.reserve(m.Fields().size());
    for (const auto& f : m.Fields()) {
      Value v = f.get(*r);
      if (zeroToDefault && IsZero(v)) {
        if (const auto* c = m.Table().Find(f.column); c && c->def) v = *c->def;
      }
      row.push_back(std::move(v));
    }
    cols.rows.push_back(std::move(row));
  }
  detail::StampSeconds(m.Table(), cols, true);
  return cols;
}

template <class R>
Status Insert(Conn& conn, const Mapping<R>& m, R rec) {
  m.BeforeInsertOrSave(rec);
  auto r = detail::InsertRows(conn, m.Table(), RecordColumns(m, {&rec}, true), false);
  if (!r) return std::unexpected(r.error());
  return {};
}

// One multi-row INSERT, cut into statements of at most the host-parameter
// limit. Run it in a transaction when the batch must be all-or-nothing.
template <class R>
Status InsertMany(Conn& conn, const Mapping<R>& m, std::vector<R> recs) {
  if (recs.empty()) return {};
  std::vector<const R*> ptrs;
  for (auto& r : recs) {
    m.BeforeInsertOrSave(r);
    ptrs.push_back(&r);
  }
  auto r = detail::InsertRows(conn, m.Table(), RecordColumns(m, ptrs, true), false);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Every field written as it is; an existing row with the same primary key is
// replaced column by column.
template <class R>
Status Save(Conn& conn, const Mapping<R>& m, R rec) {
  m.BeforeInsertOrSave(rec);
  auto r = detail::InsertRows(conn, m.Table(), RecordColumns(m, {&rec}, false), true);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Writes exactly `set` (keys checked against the table before any SQL is
// made) on the rows `where` selects; answers the rows changed. An empty set
// changes nothing.
Expected<std::int64_t> UpdateColumns(Conn& conn, const TableDef& table, const ChangeSet& set, const Filter& where);

// Writes the record's non-zero fields other than its key on the row with its
// primary key.
template <class R>
Expected<std::int64_t> UpdateNonZero(Conn& conn, const Mapping<R>& m, const R& rec) {
  const auto key = m.Table().PrimaryKey();
  if (key.empty()) return Fail("update of " + m.Table().name + ": table has no primary key");
  ChangeSet set;
  std::vector<std::pair<std::string, Value>> keyValues;
  for (const auto& f : m.Fields()) {
    Value v = f.get(rec);
    if (std::find(key.begin(), key.end(), f.column) != key.end()) {
      keyValues.emplace_back(f.column, std::move(v));
    } else if (!IsZero(v)) {
      set.emplace(f.column, std::move(v));
    }
  }
  return detail::UpdateByKey(conn, m.Table(), set, keyValues);
}

Expected<std::int64_t> Delete(Conn& conn, const TableDef& table, const Filter& where);

// The first row `where` selects in the table's first-row order, or
// NotFoundError().
template <class R>
Expected<R> First(Conn& conn, const Mapping<R>& m, Filter where) {
  Select q(m.Table());
  q.Where(std::move(where)).OrderByFirst().Limit(1);
  auto built = q.Build();
  if (!built) return std::unexpected(built.error());
  auto rows = conn.Query(built->sql, built->args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return Fail(NotFoundError());
  return std::move(m.ReadAll(*rows).front());
}

template <class R>
Expected<std::vector<R>> Find(Conn& conn, const Mapping<R>& m, const Select& q) {
  auto built = q.Build();
  if (!built) return std::unexpected(built.error());
  auto rows = conn.Query(built->sql, built->args);
  if (!rows) return std::unexpected(rows.error());
  return m.ReadAll(*rows);
}

Expected<std::int64_t> Count(Conn& conn, const Select& q);

}  // namespace zelk::db
