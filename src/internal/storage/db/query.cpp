/*
 * Gathers the parts of a SELECT and renders them as SQL text with a matching argument list. Filter
 * and Select mostly just store what they are given; column names in conditions and checked column
 * lists meet the table description only when Render runs, so a bad one surfaces from Build or
 * BuildCount. Text and arguments must grow in step, because each "?" binds by position: the
 * driver's values, then the conditions', then limit and offset. Shape relies on that order to
 * build a select once and keep only its trailing values.
 */
#include "internal/storage/db/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

#include "infra/textx/textx.h"

namespace zelk::db {

namespace {

// The casts matter: the character tests are undefined for a negative char, which a non-ASCII byte
// can be.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string QuoteIfKeyword(std::string_view name) {
  if (sqlite3_keyword_check(name.data(), static_cast<int>(name.size()))) return Quote(name);
  return std::string(name);
}

}  // namespace

// Splits at the first dot, so "a.b.c" leaves "b.c" as the name, which is no identifier and is
// refused, as are ".c" and "a.". With alias "f", "f.size" passes when the table has a column size;
// any other qualifier must equal the table's own name exactly.
std::optional<std::string> CheckedColumn(const TableDef& table, std::string_view column, std::string_view alias) {
  std::string_view qualifier;
  std::string_view name = column;
  if (const auto dot = column.find('.'); dot != std::string_view::npos) {
    qualifier = column.substr(0, dot);
    name = column.substr(dot + 1);
    if (!IsIdentifier(qualifier)) return std::nullopt;
    if (qualifier != table.name && (alias.empty() || qualifier != alias)) return std::nullopt;
  }
  if (!IsIdentifier(name) || !table.Has(name)) return std::nullopt;
  std::string out;
  if (!qualifier.empty()) out = std::string(qualifier) + ".";
  return out + QuoteIfKeyword(name);
}

std::optional<OrderTerm> CheckOrder(const TableDef& table, std::string_view column, std::string_view direction,
                                    std::string_view alias) {
  auto checked = CheckedColumn(table, column, alias);
  if (!checked) return std::nullopt;
  const std::string dir = textx::AsciiLower(direction);
  if (!dir.empty() && dir != "asc" && dir != "desc") return std::nullopt;
  const auto dot = column.find('.');
  // The direction is kept as written, so "DESC" stays "DESC" here; Select::OrderBy lowers it when
  // it writes the term.
  return OrderTerm{.column = *checked,
                   .bareName = std::string(dot == std::string_view::npos ? column : column.substr(dot + 1)),
                   .direction = std::string(direction)};
}

bool IsPathUnder(std::string_view path, std::string_view folder) {
  const std::string f = std::string(textx::TrimTrailingSlashes(folder));
  if (f.empty()) return false;
  // The root needs its own case: the test below would look for a slash at index 1 and refuse "/a".
  if (f == "/") return path.starts_with('/');
  if (path == f) return true;
  return path.size() > f.size() && path.starts_with(f) && path[f.size()] == '/';
}

// The arguments must stand in the order of the condition's "?" marks. The text_ value is only a
// marker that makes Empty() false; it never reaches the SQL.
Filter& Filter::And(Sql condition, Args args) {
  parts_.push_back(Part{Part::Kind::Raw, std::string(condition.Text()), std::move(args)});
  text_ = "x";
  return *this;
}

Filter& Filter::Eq(std::string_view column, Value value) {
  parts_.push_back(Part{Part::Kind::Eq, std::string(column), {std::move(value)}});
  text_ = "x";
  return *this;
}

// The whole list travels as one argument behind one "?", so the statement text is the same for one
// value or a thousand.
Filter& Filter::In(std::string_view column, std::vector<Value> list) {
  parts_.push_back(Part{Part::Kind::In, std::string(column), {List{std::move(list)}}});
  text_ = "x";
  return *this;
}

// By SQL's rules a row whose column is NULL is dropped by a non-empty list, yet kept by an empty
// one.
Filter& Filter::NotIn(std::string_view column, std::vector<Value> list) {
  parts_.push_back(Part{Part::Kind::NotIn, std::string(column), {List{std::move(list)}}});
  text_ = "x";
  return *this;
}

// Trailing slashes go here, so that Render can add exactly one when it forms the range.
Filter& Filter::PathUnder(std::string_view column, std::string_view folder) {
  parts_.push_back(
      Part{Part::Kind::PathUnder, std::string(column), {Value(std::string(textx::TrimTrailingSlashes(folder)))}});
  text_ = "x";
  return *this;
}

// On failure `args` may already hold values of earlier parts, so the caller must discard it along
// with the text.
Expected<std::string> Filter::Render(const TableDef& table, std::string_view alias, Args& args) const {
  std::string out;
  for (const auto& part : parts_) {
    out += out.empty() ? " WHERE (" : " AND (";
    if (part.kind == Part::Kind::Raw) {
      out += part.text;
      args.insert(args.end(), part.args.begin(), part.args.end());
      out += ")";
      continue;
    }
    auto col = CheckedColumn(table, part.text, alias);
    if (!col) return Fail("invalid column: " + part.text);
    switch (part.kind) {
      case Part::Kind::Eq:
        out += *col + " = ?";
        args.push_back(part.args.front());
        break;
      case Part::Kind::In:
        out += *col + " IN (SELECT value FROM json_each(?))";
        args.push_back(part.args.front());
        break;
      case Part::Kind::NotIn:
        out += *col + " NOT IN (SELECT value FROM json_each(?))";
        args.push_back(part.args.front());
        break;
      case Part::Kind::PathUnder: {
        const std::string folder = std::get<std::string>(std::get<Value>(part.args.front()));
        if (folder.empty()) {
          // An empty folder covers nothing, as in IsPathUnder: the constant is false for every row
          // and takes no argument.
          out += "0";
          break;
        }
        // Every path below `folder` sorts in [folder + "/", folder + "0"): '0' follows '/'.
        std::string prefix = folder == "/" ? "/" : folder + "/";
        // For "/a/b" the range runs from "/a/b/" up to "/a/b0": "/a/b/x" falls inside, while
        // "/a/bc" sorts after the end because 'c' is above '0'.
        std::string upper = prefix;
        upper.back() = '0';
        // The equality admits the folder itself, which sorts before the range. The parentheses put
        // around each part keep this OR from swallowing neighbouring conditions.
        out += *col + " = ? OR (" + *col + " >= ? AND " + *col + " < ?)";
        args.push_back(Value(folder));
        args.push_back(Value(std::move(prefix)));
        args.push_back(Value(std::move(upper)));
        break;
      }
      // Raw parts were rendered before the switch, since their text is SQL rather than a column
      // name.
      case Part::Kind::Raw: break;
    }
    out += ")";
  }
  return out;
}

// The two Columns forms clear each other, so the last call wins; with neither set, Render selects
// "*".
Select& Select::Columns(Sql list) {
  columns_ = std::string(list.Text());
  checkedColumns_.clear();
  return *this;
}
Select& Select::Columns(std::vector<std::string> names) {
  columns_.clear();
  checkedColumns_ = std::move(names);
  return *this;
}
Select& Select::Distinct() {
  distinct_ = true;
  return *this;
}
Select& Select::Join(Sql join) {
  joins_.push_back(join);
  return *this;
}
Select& Select::DrivenBy(Sql source, Args args) {
  driver_ = source;
  driverArgs_ = std::move(args);
  return *this;
}
Select& Select::Where(Sql condition, Args args) {
  where_.And(condition, std::move(args));
  return *this;
}
// Replaces every condition given so far, whereas the Sql form adds one; a call with a Filter
// therefore has to come first.
Select& Select::Where(Filter filter) {
  where_ = std::move(filter);
  return *this;
}
Select& Select::GroupBy(Sql group) {
  group_ = group;
  return *this;
}
Select& Select::OrderBy(Sql order) {
  order_ = std::string(order.Text());
  return *this;
}
// Starts the order afresh. The term's column goes in unchecked, so it must come from CheckOrder;
// COLLATE has to precede the direction in SQL.
Select& Select::OrderBy(const OrderTerm& term, bool nocase) {
  order_ = term.column;
  if (nocase) order_ += " COLLATE NOCASE";
  if (!term.direction.empty()) order_ += " " + textx::AsciiLower(term.direction);
  return *this;
}
Select& Select::ThenBy(Sql order) {
  order_ += (order_.empty() ? "" : ", ") + std::string(order.Text());
  return *this;
}
Select& Select::OrderByFirst() {
  order_.clear();
  std::vector<std::string> cols;
  if (table_->first == FirstOrder::PrimaryKey) cols = table_->PrimaryKey();
  // A table set to PrimaryKey but without one falls back to its first column; FirstOrder::None
  // leaves the select unordered.
  if (cols.empty() && table_->first != FirstOrder::None && !table_->columns.empty()) {
    cols.push_back(table_->columns.front().name);
  }
  // Qualified so that a joined table with a column of the same name does not make the term
  // ambiguous.
  const std::string qualifier = Quote(alias_.Empty() ? std::string_view(table_->name) : alias_.Text()) + ".";
  for (const auto& c : cols) order_ += (order_.empty() ? "" : ",") + qualifier + Quote(c);
  return *this;
}
Select& Select::Limit(std::int64_t n) {
  limit_ = n;
  return *this;
}
Select& Select::Offset(std::int64_t n) {
  offset_ = n;
  return *this;
}

Expected<Select::Built> Select::Build() const { return Render(false); }
Expected<Select::Built> Select::BuildCount() const { return Render(true); }

Expected<Select::Built> Select::Render(bool count) const {
  // The driver stands in FROM, ahead of WHERE, so its values must precede those the filter
  // appends.
  Args args = driverArgs_;
  std::string cols = columns_.empty() ? "*" : columns_;
  if (!checkedColumns_.empty()) {
    cols.clear();
    for (const auto& name : checkedColumns_) {
      auto c = CheckedColumn(*table_, name, alias_.Text());
      if (!c) return Fail("invalid column: " + name);
      cols += (cols.empty() ? "" : ",") + *c;
    }
  }
  std::string body = std::string("SELECT ") + (distinct_ ? "DISTINCT " : "") + cols + " FROM " +
                     (driver_.Empty() ? "" : std::string(driver_.Text()) + " CROSS JOIN ") + Quote(table_->name);
  if (!alias_.Empty()) body += " " + std::string(alias_.Text());
  for (const auto& j : joins_) body += " " + std::string(j.Text());
  auto where = where_.Render(*table_, alias_.Text(), args);
  if (!where) return std::unexpected(where.error());
  body += *where;
  if (!group_.Empty()) body += " GROUP BY " + std::string(group_.Text());
  if (count) {
    // Counting over a subquery makes DISTINCT and GROUP BY count result rows: ten rows in three
    // groups give 3.
    return Built{SqlGen::Make("SELECT count(*) FROM (" + body + ")"), args};
  }
  if (!order_.empty()) body += " ORDER BY " + order_;
  if (limit_ || offset_) {
    // SQLite accepts OFFSET only after LIMIT, and a negative limit means none, so an offset of 20
    // alone binds -1 and 20.
    body += " LIMIT ? OFFSET ?";
    args.push_back(Value(limit_.value_or(-1)));
    args.push_back(Value(offset_.value_or(0)));
  }
  return Built{SqlGen::Make(std::move(body)), std::move(args)};
}

namespace {

std::size_t NextSlot() {
  // Process-wide: a plain id, each shape's place in a connection's statements.
  static std::atomic<std::size_t> next{0};
  // Relaxed order is enough: the ids need only be distinct, and no other data is published through
  // the counter.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Shape::Shape(const Select& q) : sql_(Sql()), slot_(NextSlot()) {
  auto built = q.Build();
  if (!built) throw std::logic_error("query shape does not build: " + built.error().Text());
  // The conditions' values come first in a built select, its limit and
  // offset last; a shape keeps only the latter.
  Args conditionValues;
  // Renders the conditions a second time just to see whether they carry values. Once neither they
  // nor the driver do, the built arguments can only be limit and offset: a limit of 50 leaves 50
  // and 0 as the trailing values.
  if (q.where_.Render(q.Table(), q.alias_.Text(), conditionValues);
      !conditionValues.empty() || !q.driverArgs_.empty()) {
    throw std::logic_error("query shape with values in its conditions: " + built->sql.Text());
  }
  sql_ = std::move(built->sql);
  trailing_ = std::move(built->args);
}

}  // namespace zelk::db
