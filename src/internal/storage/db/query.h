// A small query builder. Fragments are Sql literals; identifiers that are not
// literals (client sort columns, change-set keys, column lists) are checked
// against the table description before they reach the text; values are always
// bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/schema.h"
#include "internal/storage/db/sql.h"
#include "internal/storage/db/value.h"

namespace zelk::db {

// A column of `table` as it may appear in SQL: the bare name checked against
// the description, optionally behind `alias` (the listed table's name or the
// alias the program gave it). Quoted only where it must be (keywords), so
// ordinary names read as written.
std::optional<std::string> CheckedColumn(const TableDef& table, std::string_view column,
                                         std::string_view alias = {});

// An order term from client text: the column must pass CheckedColumn and the
// direction read asc or desc in any case; otherwise none.
struct OrderTerm {
  std::string column;     // as it may appear in SQL
  std::string bareName;   // the column's name in the table
  std::string direction;  // "asc" / "desc" as the client wrote it, or empty when not given
};
std::optional<OrderTerm> CheckOrder(const TableDef& table, std::string_view column, std::string_view direction,
                                    std::string_view alias = {});

// True when `path` is `folder` itself or lies below it: literal, case-sensitive,
// whole path components ("/a/b" covers "/a/b/x", never "/a/bc" or "/A/b").
bool IsPathUnder(std::string_view path, std::string_view folder);

// A conjunction of conditions; each is wrapped in parentheses.
class Filter {
 public:
  Filter() = default;
  Filter(Sql condition, Args args = {}) { And(condition, std::move(args)); }  // NOLINT
  Filter& And(Sql condition, Args args = {});
  // `column` = value for a checked column.
  Filter& Eq(std::string_view column, Value value);
  // column IN (list); an empty list matches nothing.
  Filter& In(std::string_view column, std::vector<Value> list);
  // column NOT IN (list); an empty list excludes nothing.
  Filter& NotIn(std::string_view column, std::vector<Value> list);
  // The column holds `folder` or a path below it (see IsPathUnder). The
  // range form keeps the column's index usable.
  Filter& PathUnder(std::string_view column, std::string_view folder);
  bool Empty() const { return text_.empty(); }

  // Checks the column names against `table`; fails on the first unknown one.
  // Answers " WHERE ..." (or "") and appends the arguments.
  Expected<std::string> Render(const TableDef& table, std::string_view alias, Args& args) const;

 private:
  struct Part {
    enum class Kind { Raw, Eq, In, NotIn, PathUnder } kind;
    std::string text;  // Raw: the fragment; else the column name
    Args args;
  };
  std::vector<Part> parts_;
  std::string text_ = "";  // non-empty once anything was added
};

class Select {
 public:
  explicit Select(const TableDef& from, Sql alias = {}) : table_(&from), alias_(alias) {}
  Select& Columns(Sql list);
  // Checked names; an unknown one makes Build fail.
  Select& Columns(std::vector<std::string> names);
  Select& Distinct();
  Select& Join(Sql join);
  // Puts `source` (a table-valued expression and its alias, e.g. a list's
  // json_each) before the table with CROSS JOIN, which SQLite never reorders:
  // its rows drive the loop. For a condition that names a few rows among
  // others the planner could take for cheaper. Its values bind first.
  Select& DrivenBy(Sql source, Args args);
  Select& Where(Sql condition, Args args = {});
  Select& Where(Filter filter);
  Select& GroupBy(Sql group);
  Select& OrderBy(Sql order);
  Select& OrderBy(const OrderTerm& term, bool nocase = false);
  // Adds terms after the order given so far (or starts it), for ties.
  Select& ThenBy(Sql order);
  // The table's "first row" order (primary key, or first column).
  Select& OrderByFirst();
  Select& Limit(std::int64_t n);
  Select& Offset(std::int64_t n);

  struct Built {
    Statement sql;
    Args args;
  };
  Expected<Built> Build() const;
  // SELECT count(*) over the same rows (ignoring order, limit and offset).
  Expected<Built> BuildCount() const;
  const TableDef& Table() const { return *table_; }

 private:
  friend class Shape;
  Expected<Built> Render(bool count) const;
  const TableDef* table_;
  Sql alias_;
  std::string columns_;
  std::vector<std::string> checkedColumns_;
  bool distinct_ = false;
  std::vector<Sql> joins_;
  Sql driver_;
  Args driverArgs_;
  Filter where_;
  Sql group_;
  std::string order_;
  std::optional<std::int64_t> limit_, offset_;
};

// A query the program runs again and again with other values: its text is
// built once, and it owns a process-wide slot under which every connection
// keeps its statement prepared, so a run neither builds text nor looks the
// statement up by its text. Keep each one for the life of the program (a
// function-local static): its slot is never given back.
//
// The select's conditions are written with their "?" but without values;
// each run binds its own values to them, followed by the limit and offset
// the select set, which the shape keeps.
class Shape {
 public:
  // Throws std::logic_error for a select that does not build or whose
  // conditions carry values: a program error, found by the first test that
  // runs the query.
  explicit Shape(const Select& q);
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;

  const Statement& Query() const { return sql_; }
  // The values bound after each run's own (the select's limit and offset).
  const Args& Trailing() const { return trailing_; }
  std::size_t Slot() const { return slot_; }

 private:
  Statement sql_;
  Args trailing_;
  std::size_t slot_;
};

}  // namespace zelk::db
