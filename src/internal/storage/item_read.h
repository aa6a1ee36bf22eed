// Read helpers shared by the catalogue queries of this package (private):
// run a built select on the library database and turn failures into the
// logged empty answers the list reads promise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/db/query.h"
#include "internal/storage/storage.h"

namespace zelk::storage::itemread {

// The first row `q` selects, or none for a missing row and on failure alike.
template <class R>
std::optional<R> First(const db::Mapping<R>& m, db::Select q) {
  q.Limit(1);
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::nullopt;
  auto rows = db::Find(**lease, m, q);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// Every row, or the error (not logged).
template <class R>
Expected<std::vector<R>> Rows(const db::Mapping<R>& m, const db::Select& q) {
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::unexpected(lease.error());
  return db::Find(**lease, m, q);
}

// Every row; on failure `message` is logged with the error text and the
// answer is empty.
template <class R>
std::vector<R> List(const db::Mapping<R>& m, const db::Select& q, const char* message) {
  auto rows = Rows(m, q);
  if (!rows) {
    zlog::Error(fmt::runtime(message), rows.error().Text());
    return {};
  }
  return std::move(*rows);
}

// The first column of every row as text, or the error (not logged).
Expected<std::vector<std::string>> Texts(const db::Select& q);

// The number of rows `q` selects, or the error (not logged).
Expected<std::int64_t> Count(const db::Select& q);

}  // namespace zelk::storage::itemread
