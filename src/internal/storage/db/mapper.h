// Record <-> row mapping and the write modes every table uses:
//   Insert / InsertMany  a field at its zero value takes the column's default
//   UpdateColumns        writes exactly the named columns, zeros included
//   UpdateNonZero        writes the record's non-zero fields, by primary key
//   Save                 writes every field (insert, or update on key conflict)
// Reads map columns by name, resolved once per statement and connection;
// rows are then read straight into records. NULL reads back as the field's
// zero value.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/query.h"
#include "internal/storage/db/schema.h"

namespace zelk::db {

// Reads column `column` of `row` into the member `target` points at (a
// `T R::*`): text, any integer or bool, floating point, or a type made from
// its text (the enumerations).
template <class R, class T>
void ReadMember(R& r, const RowView& row, int column, const void* target) {
  const auto member = *static_cast<T R::*const*>(target);
  if constexpr (std::is_same_v<T, std::string>) {
    r.*member = row.Text(column);
  } else if constexpr (std::is_same_v<T, bool>) {
    r.*member = row.Int(column) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    r.*member = static_cast<T>(row.Int(column));
  } else if constexpr (std::is_floating_point_v<T>) {
    r.*member = static_cast<T>(row.Real(column));
  } else {
    r.*member = T(std::string(row.Text(column)));
  }
}

template <class R>
struct Field {
  std::string column;
  std::function<Value(const R&)> get;
  // Reads straight from the statement into the record: a plain function and
  // the member it writes, so a row costs no per-field allocation or lookup.
  void (*read)(R&, const RowView&, int, const void*) = nullptr;
  std::shared_ptr<const void> target;
};

// The read half of a field bound to a member of type T.
template <class R, class T>
void BindRead(Field<R>& f, T R::*member) {
  f.read = &ReadMember<R, T>;
  f.target = std::make_shared<T R::*>(member);
}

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
  BindRead(f, member);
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

  // Appends the rows of a query to `out` as records.
  class Reader final : public RowReader {
   public:
    Reader(const Mapping& m, std::vector<R>& out) : m_(m), out_(out) {}
    const void* PlanKey() const override { return &m_; }
    ColumnPlan Plan(const std::vector<std::string_view>& columns) const override {
      ColumnPlan plan(columns.size(), -1);
      for (std::size_t i = 0; i < columns.size(); ++i) {
        for (std::size_t f = 0; f < m_.fields_.size(); ++f) {
          if (m_.fields_[f].column == columns[i]) {
            plan[i] = static_cast<int>(f);
            break;
          }
        }
      }
      return plan;
    }
    void Read(const RowView& row, const ColumnPlan& plan) override {
      R& r = out_.emplace_back();
      for (std::size_t i = 0; i < plan.size(); ++i) {
        if (plan[i] < 0) continue;
        const Field<R>& f = m_.fields_[static_cast<std::size_t>(plan[i])];
        f.read(r, row, static_cast<int>(i), f.target.get());
      }
    }

   private:
    const Mapping& m_;
    std::vector<R>& out_;
  };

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
  std::vector<R> rows;
  typename Mapping<R>::Reader reader(m, rows);
  if (auto r = conn.Read(built->sql, built->args, reader); !r) return std::unexpected(r.error());
  if (rows.empty()) return Fail(NotFoundError());
  return std::move(rows.front());
}

template <class R>
Expected<std::vector<R>> Find(Conn& conn, const Mapping<R>& m, const Select& q) {
  auto built = q.Build();
  if (!built) return std::unexpected(built.error());
  std::vector<R> rows;
  typename Mapping<R>::Reader reader(m, rows);
  if (auto r = conn.Read(built->sql, built->args, reader); !r) return std::unexpected(r.error());
  return rows;
}

// Every row of a query shape run with `args`.
template <class R>
Expected<std::vector<R>> Find(Conn& conn, const Mapping<R>& m, const Shape& shape, const Args& args) {
  std::vector<R> rows;
  typename Mapping<R>::Reader reader(m, rows);
  if (auto r = conn.Read(shape, args, reader); !r) return std::unexpected(r.error());
  return rows;
}

Expected<std::int64_t> Count(Conn& conn, const Select& q);

}  // namespace zelk::db
