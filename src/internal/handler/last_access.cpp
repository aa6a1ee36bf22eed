/*
 * Collects access notes in two maps under one mutex and writes them in batches from a single
 * thread. Run swaps the maps out and releases the lock before writing, so Note and NoteToken wait
 * only for short map work. The counters noted_ and written_ tell Flush when the notes made before
 * it are done.
 */
#include "internal/handler/last_access.h"

#include <map>
#include <string>
#include <utility>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/user.h"

namespace zelk::handler {
namespace {

// The writer notes go to, bound by the writer itself for its lifetime.
syncx::Bound<LastAccessWriter> boundLastAccessWriter;

Status WriteUserRow(const std::string& userGuid, std::int64_t seconds) {
  return storage::UpdateUserProps(userGuid, {{"last_login_time", db::Value(seconds)}});
}

void Write(const LastAccessWriter::WriteFn& write, const std::string& userGuid, std::int64_t seconds) {
  // A failed write is not retried: its entry has already left the pending map, and only a later
  // note brings the row up to date.
  if (auto s = write ? write(userGuid, seconds) : WriteUserRow(userGuid, seconds); !s) {
    zlog::Error("update user {} last login time: {}", userGuid, s.error().Text());
  }
}

void WriteTokenUse(const std::string& token, std::int64_t seconds) {
  // The token is a secret: it is never logged.
  if (auto s = activity::NoteTokenUse(token, seconds); !s) zlog::Error("note a token's use: {}", s.error().Text());
}

// Notes may arrive out of order: 100 followed by 90 stays 100, and a following 130 replaces it.
void KeepLater(std::map<std::string, std::int64_t>& pending, const std::string& key, std::int64_t seconds) {
  auto [it, added] = pending.try_emplace(key, seconds);
  if (!added && it->second < seconds) it->second = seconds;
}

}  // namespace

LastAccessWriter::LastAccessWriter(WriteFn write) : write_(std::move(write)) {
  thread_ = workerpool::Go("last-access", [this](std::stop_token stop) { Run(stop); });
  // Bound after the thread has started, so notes handed over by the free functions have a thread
  // to write them.
  binding_.emplace(boundLastAccessWriter, *this);
}

LastAccessWriter::~LastAccessWriter() {
  // Notes go back to the writer before this one; what came before is written.
  binding_.reset();
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so the thread cannot test its wait condition, miss the change and then
    // sleep through the notification.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LastAccessWriter::Note(const std::string& userGuid, std::int64_t seconds) {
  {
    std::lock_guard lock(mu_);
    KeepLater(pending_, userGuid, seconds);
    // Counts calls, not map entries: two notes for one user add 2 but leave one entry.
    ++noted_;
  }
  wake_.notify_one();
}

void LastAccessWriter::NoteToken(const std::string& token, std::int64_t seconds) {
  {
    std::lock_guard lock(mu_);
    KeepLater(pendingTokens_, token, seconds);
    ++noted_;
  }
  wake_.notify_one();
}

void LastAccessWriter::Flush() {
  std::unique_lock lock(mu_);
  // If 7 notes were made and the running batch took the first 5, written_ becomes 5 and the wait
  // goes on until a later batch brings it to 7 or more.
  const std::uint64_t target = noted_;
  done_.wait(lock, [&] { return written_ >= target; });
}

// The loop ends through stopping_, not the stop token, and only once both maps are empty.
void LastAccessWriter::Run(std::stop_token) {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty() || !pendingTokens_.empty(); });
    if (pending_.empty() && pendingTokens_.empty()) return;  // stopping, with nothing left to write
    std::map<std::string, std::int64_t> batch, tokens;
    batch.swap(pending_);
    tokens.swap(pendingTokens_);
    // Read under the same lock as the swaps, so it covers exactly the notes taken so far.
    const std::uint64_t taken = noted_;
    // Notes keep arriving while the rows are written.
    lock.unlock();
    for (const auto& [guid, seconds] : batch) {
      workerpool::RunGuarded("last-access", [&] { Write(write_, guid, seconds); });
    }
    for (const auto& [token, seconds] : tokens) {
      workerpool::RunGuarded("last-access", [&] { WriteTokenUse(token, seconds); });
    }
    lock.lock();
    // Advanced after failed writes too, otherwise Flush would never return.
    written_ = taken;
    done_.notify_all();
  }
}

void NoteLastAccess(const std::string& userGuid, std::int64_t seconds) {
  if (LastAccessWriter* writer = boundLastAccessWriter.Get()) return writer->Note(userGuid, seconds);
  Write({}, userGuid, seconds);
}

void NoteTokenUse(const std::string& token, std::int64_t seconds) {
  if (LastAccessWriter* writer = boundLastAccessWriter.Get()) return writer->NoteToken(token, seconds);
  WriteTokenUse(token, seconds);
}

}  // namespace zelk::handler
