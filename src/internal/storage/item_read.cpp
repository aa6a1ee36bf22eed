/*
 * Runs prebuilt selects on the library database, each call on its own lease, and hands failures
 * back as errors without logging them.
 */
#include "internal/storage/item_read.h"

namespace zelk::storage::itemread {

Expected<std::vector<std::string>> Texts(const db::Select& q) {
  auto built = q.Build();
  if (!built) return std::unexpected(built.error());
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto rows = (*lease)->Query(built->sql, built->args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->rows.size());
  // Takes the first column and ignores the rest, so a select must put the wanted value first.
  for (const auto& row : rows->rows) out.push_back(db::AsText(row.front()));
  return out;
}

Expected<std::int64_t> Count(const db::Select& q) {
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::unexpected(lease.error());
  return db::Count(**lease, q);
}

}  // namespace zelk::storage::itemread
