// Field helpers for the record mappings of this package (private).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/storage/db/mapper.h"

namespace zelk::storage {

// A text-enumeration field (ItemType, TagType, ...) stored as its text.
template <class R, class E>
db::Field<R> EnumCol(std::string column, E R::*member) {
  db::Field<R> f;
  f.column = std::move(column);
  f.get = [member](const R& r) -> db::Value { return (r.*member).Name(); };
  db::BindRead(f, member);
  return f;
}

// A field declared in a base record, mapped for the derived record R.
template <class R, class Base, class T>
db::Field<R> BaseCol(std::string column, T Base::*member) {
  return db::Col(std::move(column), static_cast<T R::*>(member));
}

// Texts as one list parameter (bound as a JSON array; empty matches nothing).
inline db::List ToList(const std::vector<std::string>& texts) {
  db::List list;
  list.items.reserve(texts.size());
  for (const auto& t : texts) list.items.emplace_back(t);
  return list;
}

// An order clause the server made (an order text of its own, or one built
// from checked columns), passed to the builder as it is.
inline db::OrderTerm PresetOrder(std::string clause) {
  db::OrderTerm t;
  t.column = std::move(clause);
  return t;
}

// Paging of a limit record: LIMIT PageSize OFFSET (Page - 1) * PageSize, a
// page below 1 read as 1 and an offset that would overflow clamped.
inline void ApplyPage(db::Select& q, std::int64_t page, std::int64_t pageSize) {
  if (pageSize < 0) pageSize = 0;
  if (page < 1) page = 1;
  const std::int64_t offset = pageSize > 0 && page - 1 > INT64_MAX / pageSize ? INT64_MAX : (page - 1) * pageSize;
  q.Limit(pageSize).Offset(offset);
}

}  // namespace zelk::storage
