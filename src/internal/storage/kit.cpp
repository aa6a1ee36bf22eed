/*
 * Reads selects and statements into text lists and single integers, and runs transactions under
 * the write lock. The shorter Texts overloads end in the one that takes a connection. Texts and
 * Scalar build their select before leasing, so one that fails to build never takes a connection.
 */
#include "internal/storage/kit.h"

namespace zelk::storage::kit {

Expected<std::vector<std::string>> Texts(db::Conn& c, const db::Statement& sql, const db::Args& args) {
  auto rows = c.Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->rows.size());
  // Reads only the first column, so a statement must select at least one.
  for (const auto& row : rows->rows) out.push_back(db::AsText(row.front()));
  return out;
}

Expected<std::vector<std::string>> Texts(const db::Statement& sql, const db::Args& args) {
  return WithLease([&](db::Conn& c) { return Texts(c, sql, args); });
}

Expected<std::vector<std::string>> Texts(const db::Select& q) {
  auto built = q.Build();
  if (!built) return std::unexpected(built.error());
  return Texts(built->sql, built->args);
}

Expected<std::int64_t> Count(const db::Select& q) {
  return WithLease([&](db::Conn& c) { return db::Count(c, q); });
}

Expected<std::int64_t> Scalar(const db::Select& q) {
  auto built = q.Build();
  if (!built) return std::unexpected(built.error());
  return WithLease([&](db::Conn& c) -> Expected<std::int64_t> {
    auto row = c.QueryRow(built->sql, built->args);
    if (!row) return std::unexpected(row.error());
    return db::AsInt(row->front());
  });
}

Expected<db::Tx> BeginTx() {
  Library* library = CurrentLibrary();
  if (library == nullptr) return std::unexpected(NotOpenError());
  return db::Tx::Begin(library->Pool());
}

Status LockedTx(const std::function<Status(db::Conn&)>& body, const char* message) {
  // Taken before InTx gets its connection and declared first, so the lock is released only after
  // the transaction has ended and a failure has been logged.
  WriteGuard guard;
  Library* library = CurrentLibrary();
  if (library == nullptr) return Logged(Status(std::unexpected(NotOpenError())), message);
  return Logged(db::InTx(library->Pool(), body), message);
}

}  // namespace zelk::storage::kit
