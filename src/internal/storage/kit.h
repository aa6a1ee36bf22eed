// The package's one way to reach the library database (private to storage
// and the upgrade steps, which rewrite its tables): reads that map rows to
// records, the locked single writes, and code run on a leased connection.
//
// Every function leases its own connection and gives it back before it
// returns, so none may be called while the caller holds a lease or a
// transaction of the library database (see db/pool.h). Messages given for
// logging are formats with one "{}" for the error text; a null message logs
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/db/query.h"
#include "internal/storage/internal.h"
#include "internal/storage/storage.h"

namespace zelk::storage::kit {

// Runs `body` on a leased connection; a failed lease (or no library bound)
// is answered as the error. `body` answers Status or Expected<T>.
template <class F>
auto WithLease(F&& body) -> std::invoke_result_t<F&, db::Conn&> {
  Library* library = CurrentLibrary();
  if (library == nullptr) return std::unexpected(NotOpenError());
  auto lease = library->Pool().Acquire();
  if (!lease) return std::unexpected(lease.error());
  return std::invoke(body, **lease);
}

// Holds the bound library's write lock (Library::WriteLock) for its life;
// holds nothing while no library is bound (then Held() is false, and the
// statements that follow fail as not open).
class WriteGuard {
 public:
  WriteGuard() : library_(CurrentLibrary()) {
    if (library_ != nullptr) lock_ = std::unique_lock(library_->WriteLock());
  }
  bool Held() const { return library_ != nullptr; }

 private:
  Library* library_;
  std::unique_lock<std::mutex> lock_;
};

// A write transaction on the bound library (db::Tx::Begin); fails while none
// is bound.
Expected<db::Tx> BeginTx();

// Logs a failure as `message` and answers it unchanged.
template <class T>
Expected<T> Logged(Expected<T> r, const char* message) {
  if (!r && message) zlog::Error(fmt::runtime(message), r.error().Text());
  return r;
}

// Logs a failure as `message` and answers `fallback` in its place.
template <class T>
T OrLog(Expected<T> r, const char* message, T fallback = T{}) {
  if (r) return std::move(*r);
  if (message) zlog::Error(fmt::runtime(message), r.error().Text());
  return fallback;
}

// The value, or none on failure (not logged).
template <class T>
std::optional<T> Maybe(Expected<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A write's outcome without its count of changed rows.
inline Status Done(Status r) {
  return r;
}
inline Status Done(const Expected<std::int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A text as a value.
inline db::Value T(std::string_view v) {
  return db::Value(std::string(v));
}

// Texts as values, for IN lists.
inline std::vector<db::Value> Values(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// ---- reads ----------------------------------------------------------------------

// Every row `q` selects, or the error (not logged).
template <class R>
Expected<std::vector<R>> Rows(const db::Mapping<R>& m, const db::Select& q) {
  return WithLease([&](db::Conn& c) { return db::Find(c, m, q); });
}

// Every row; a failure is logged as `message` and answers an empty list.
template <class R>
std::vector<R> List(const db::Mapping<R>& m, const db::Select& q, const char* message) {
  return OrLog(Rows(m, q), message);
}

// The first row `q` selects (in q's order), or none for a missing row and on
// failure alike.
template <class R>
std::optional<R> First(const db::Mapping<R>& m, db::Select q) {
  q.Limit(1);
  auto rows = Rows(m, q);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// The first row `where` selects in the table's first-row order, or none for
// a missing row and on failure alike.
template <class R>
std::optional<R> FirstWhere(const db::Mapping<R>& m, db::Filter where) {
  db::Select q(m.Table());
  q.Where(std::move(where)).OrderByFirst();
  return First(m, std::move(q));
}

// The same for a query the package runs by key again and again, kept as a
// shape (see db::Shape): no text is built or looked up per call.
template <class R>
Expected<std::vector<R>> Rows(const db::Mapping<R>& m, const db::Shape& shape, const db::Args& args) {
  return WithLease([&](db::Conn& c) { return db::Find(c, m, shape, args); });
}

// Every row; a failure is logged as `message` and answers an empty list.
template <class R>
std::vector<R> List(const db::Mapping<R>& m, const db::Shape& shape, const db::Args& args, const char* message) {
  return OrLog(Rows(m, shape, args), message);
}

// The same with room for `expected` rows made first: a list of large records
// that regrows moves every record read so far.
template <class R>
std::vector<R> List(const db::Mapping<R>& m, const db::Shape& shape, const db::Args& args, std::size_t expected,
                    const char* message) {
  std::vector<R> rows;
  rows.reserve(expected);
  typename db::Mapping<R>::Reader reader(m, rows);
  if (!Logged(WithLease([&](db::Conn& c) { return c.Read(shape, args, reader); }), message)) rows.clear();
  return rows;
}

// The first row a shape selects with `args` (a shape that reads one row sets
// its own limit), or none for a missing row and on failure alike.
template <class R>
std::optional<R> First(const db::Mapping<R>& m, const db::Shape& shape, const db::Args& args) {
  auto rows = Rows(m, shape, args);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// The first column of every row as text, or the error (not logged).
Expected<std::vector<std::string>> Texts(const db::Select& q);
// The same for a statement of the program's own.
Expected<std::vector<std::string>> Texts(const db::Statement& sql, const db::Args& args);
// The same on the caller's connection (inside its transaction).
Expected<std::vector<std::string>> Texts(db::Conn& c, const db::Statement& sql, const db::Args& args);

// The number of rows `q` selects, or the error (not logged).
Expected<std::int64_t> Count(const db::Select& q);
// The first column of the first row `q` selects as an integer (a count or a
// sum it computes), or the error (not logged); no row is NotFoundError().
Expected<std::int64_t> Scalar(const db::Select& q);

// ---- writes ---------------------------------------------------------------------

// A locked single write: the package write lock, then a lease (in this order,
// as everywhere), then `write`, which answers Status or the rows changed. A
// failure is logged as `message` and returned.
template <class F>
Status Locked(F&& write, const char* message = nullptr) {
  WriteGuard guard;
  return Logged(Done(WithLease(std::forward<F>(write))), message);
}

// The same without the write lock, for the writes that are not listed as
// locked.
template <class F>
Status Write(F&& write, const char* message = nullptr) {
  return Logged(Done(WithLease(std::forward<F>(write))), message);
}

// A locked write transaction: the package write lock, then `body` in one
// transaction (committed when it succeeds, rolled back when it fails). For
// writes that may take several statements and must stay whole. A failure is
// logged as `message` and returned.
Status LockedTx(const std::function<Status(db::Conn&)>& body, const char* message = nullptr);

}  // namespace zelk::storage::kit
