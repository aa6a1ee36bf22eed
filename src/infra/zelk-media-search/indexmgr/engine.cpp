// Opening, writing and closing the index, and the search loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "infra/zelk-media-search/indexmgr/engine_internal.h"
#include "infra/zlog/zlog.h"

namespace zelk::indexmgr {
namespace {

namespace fs = std::filesystem;
using detail::FieldBM25;

std::unexpected<EngineError> Closed() {
  return std::unexpected(EngineError{EngineErrc::Closed, "index is closed"});
}
std::unexpected<EngineError> Other(std::string text) {
  return std::unexpected(EngineError{EngineErrc::Other, std::move(text)});
}

// A rebuild commits when this many documents or this much time has gone by
// since its last commit: rarely enough that commits do not dominate the
// rebuild, often enough that its progress becomes searchable and the
// engine's pending changes stay a few tens of megabytes.
constexpr std::size_t kBulkCommitDocs = 10000;
constexpr auto kBulkCommitInterval = std::chrono::seconds(10);

fs::path MarkerPath(const std::string& dir) {
  return fs::path(dir) / detail::kRebuildMarker;
}

bool HasMarker(const std::string& dir) {
  std::error_code ec;
  return fs::exists(MarkerPath(dir), ec);
}

// fsync of one file or directory; false when it could not be synced.
bool SyncPath(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Every file of the directory and the directory itself, so that what
// unsynced commits wrote is on disk.
bool SyncDir(const std::string& dir) {
  std::error_code ec;
  bool ok = true;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) ok = SyncPath(entry.path(), false) && ok;
  }
  return !ec && SyncPath(dir, true) && ok;
}

// The directory holds an index when the engine's marker file is there; a
// missing path and a folder of other files both count as "no index".
bool HoldsIndex(const std::string& dir) {
  std::error_code ec;
  return fs::exists(fs::path(dir) / "iamglass", ec);
}

// Indexes made before the mapping carried a version count as version 0.
bool StoredVersionOutdated(const Xapian::WritableDatabase& db) {
  auto json = nlohmann::json::parse(db.get_metadata("mapping"), nullptr, false);
  const auto version = json.is_object() ? json.value("version", 0) : 0;
  return version < veskanalysis::kMappingVersion;
}

veskanalysis::IndexMapping StoredMapping(const Xapian::WritableDatabase& db, const std::string& dir,
                                         const veskanalysis::IndexMapping& fallback) {
  const std::string stored = db.get_metadata("mapping");
  if (stored.empty()) return fallback;
  auto json = nlohmann::json::parse(stored, nullptr, false);
  auto mapping = veskanalysis::IndexMapping::FromJson(json);
  if (!mapping) {
    zlog::Warn("index {}: stored mapping unusable ({}), using the current one", dir, mapping.error().Text());
    return fallback;
  }
  return std::move(*mapping);
}

}  // namespace

Index::Index(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Index::~Index() {
  Close();
}

EngineResult<std::shared_ptr<Index>> Index::Open(const std::string& dir, const veskanalysis::IndexMapping& mapping) {
  if (dir.empty() || !HoldsIndex(dir)) {
    return std::unexpected(EngineError{EngineErrc::PathNotFound, fmt::format("no index at path: {}", dir)});
  }
  if (HasMarker(dir)) {
    // Unsynced commits of a rebuild cut short may have left damaged files;
    // the rebuild starts again from an empty index.
    zlog::Warn("index {}: a rebuild did not complete; the index is emptied and must be rebuilt", dir);
    veskanalysis::IndexMapping stored = mapping;
    try {
      Xapian::Database db(dir);
      const std::string json = db.get_metadata("mapping");
      if (auto m = veskanalysis::IndexMapping::FromJson(nlohmann::json::parse(json, nullptr, false))) stored = *m;
    } catch (const Xapian::Error&) {
    }
    return Create(dir, stored);
  }
  try {
    auto impl = std::make_unique<Impl>();
    impl->dir = dir;
    impl->writer.emplace(dir, Xapian::DB_OPEN);
    impl->mapping = StoredMapping(*impl->writer, dir, mapping);
    impl->outdated = StoredVersionOutdated(*impl->writer);
    if (impl->outdated) zlog::Info("index {}: made by an older analysis; it needs a rebuild", dir);
    return std::make_shared<Index>(std::move(impl));
  } catch (const Xapian::DatabaseNotFoundError& e) {
    return std::unexpected(EngineError{EngineErrc::PathNotFound, e.get_description()});
  } catch (const Xapian::Error& e) {
    return Other(e.get_description());
  }
}

EngineResult<std::shared_ptr<Index>> Index::Create(const std::string& dir, const veskanalysis::IndexMapping& mapping) {
  if (dir.empty()) return Other("empty index path");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Other(fmt::format("mkdir {}: {}", dir, ec.message()));
  try {
    auto impl = std::make_unique<Impl>();
    impl->dir = dir;
    impl->mapping = mapping;
    // Overwriting truncates the engine's own tables and keeps any other file.
    impl->writer.emplace(dir, Xapian::DB_CREATE_OR_OVERWRITE);
    impl->writer->set_metadata("mapping", mapping.ToJson().dump());
    impl->writer->commit();
    impl->rebuildPending = HasMarker(dir);
    return std::make_shared<Index>(std::move(impl));
  } catch (const Xapian::Error& e) {
    return Other(e.get_description());
  }
}

namespace {

// Commits after `documents` more were written: at once, or in bulk mode
// when enough has gathered. Requires writerMu.
void CommitLocked(Index::Impl& impl, std::size_t documents) {
  const auto now = std::chrono::steady_clock::now();
  if (impl.bulk) {
    impl.uncommitted += documents;
    if (impl.uncommitted < kBulkCommitDocs && now - impl.lastCommit < kBulkCommitInterval) return;
  }
  impl.writer->commit();
  impl.uncommitted = 0;
  impl.lastCommit = now;
}

// Runs `write` on the open writer and commits, under the writer lock.
template <class T, class F>
EngineResult<T> Committed(Index::Impl& impl, F&& write) {
  std::lock_guard lock(impl.writerMu);
  if (!impl.writer) return Closed();
  try {
    if constexpr (std::is_void_v<T>) {
      write(*impl.writer);
      CommitLocked(impl, 1);
      return {};
    } else {
      T result = write(*impl.writer);
      CommitLocked(impl, result);
      return result;
    }
  } catch (const Xapian::DatabaseClosedError&) {
    return Closed();
  } catch (const Xapian::Error& e) {
    return Other(e.get_description());
  }
}

}  // namespace

EngineResult<void> Index::Put(const std::string& id, const MediaItem& item) {
  if (impl_->closed) return Closed();
  Xapian::Document doc = detail::MakeDocument(impl_->mapping, id, item);
  return Committed<void>(*impl_, [&](Xapian::WritableDatabase& w) { w.replace_document(detail::KeyTerm(id), doc); });
}

EngineResult<void> Index::Delete(const std::string& id) {
  if (impl_->closed) return Closed();
  return Committed<void>(*impl_, [&](Xapian::WritableDatabase& w) { w.delete_document(detail::KeyTerm(id)); });
}

namespace {

using Analysed = std::vector<std::pair<std::string, Xapian::Document>>;

Analysed Analyse(const veskanalysis::IndexMapping& mapping, const std::vector<BatchMediaIndex>& entries) {
  Analysed docs;
  docs.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.ID.empty()) {
      zlog::Warn("batch.Index errors for ID {}: {}", e.ID, "document id not specified");
      continue;
    }
    docs.emplace_back(e.ID, detail::MakeDocument(mapping, e.ID, e.Data));
  }
  return docs;
}

// Requires writerMu.
std::size_t WriteLocked(Xapian::WritableDatabase& w, Analysed& docs) {
  std::size_t written = 0;
  for (auto& [id, doc] : docs) {
    try {
      w.replace_document(detail::KeyTerm(id), doc);
      ++written;
    } catch (const Xapian::InvalidArgumentError& e) {
      zlog::Warn("batch.Index errors for ID {}: {}", id, e.get_description());
    }
  }
  return written;
}

}  // namespace

EngineResult<std::size_t> Index::Batch(const std::vector<BatchMediaIndex>& entries) {
  if (impl_->closed) return Closed();
  // Analysis is the slow part and needs no lock.
  Analysed docs = Analyse(impl_->mapping, entries);
  {
    // In bulk mode the bulk writer writes the batch while the caller goes on
    // to analyse the next one.
    // The slot empties only once its batch is written, so a batch written
    // here after bulk mode ended never overtakes one handed over before.
    std::unique_lock lock(impl_->bulkMu);
    impl_->bulkCv.wait(lock, [&] { return !impl_->bulkSlot; });
    if (impl_->bulkActive) {
      if (impl_->bulkError) return std::unexpected(*impl_->bulkError);
      const std::size_t accepted = docs.size();
      impl_->bulkSlot = std::move(docs);
      // The written batch is freed here, not on the writer, which is the
      // slower of the two.
      docs = std::exchange(impl_->bulkWritten, {});
      impl_->bulkCv.notify_all();
      lock.unlock();
      docs.clear();
      return accepted;
    }
  }
  return Committed<std::size_t>(*impl_, [&](Xapian::WritableDatabase& w) { return WriteLocked(w, docs); });
}

void Index::Impl::BulkWriterLoop() {
  std::unique_lock lock(bulkMu);
  for (;;) {
    bulkCv.wait(lock, [&] { return bulkSlot.has_value() || !bulkActive; });
    if (!bulkSlot) return;  // stopped and drained
    Analysed docs = std::move(*bulkSlot);
    lock.unlock();
    EngineResult<std::size_t> r =
        Committed<std::size_t>(*this, [&](Xapian::WritableDatabase& w) { return WriteLocked(w, docs); });
    lock.lock();
    bulkSlot.reset();
    if (bulkWritten.empty()) bulkWritten = std::move(docs);
    if (!r && !bulkError) bulkError = r.error();
    bulkCv.notify_all();
  }
}

void Index::Impl::StopBulkWriter() {
  std::jthread writerThread;
  {
    std::lock_guard lock(bulkMu);
    bulkActive = false;
    bulkCv.notify_all();
    writerThread = std::move(bulkWriter);
  }
  if (writerThread.joinable()) writerThread.join();
  std::lock_guard lock(bulkMu);
  bulkWritten.clear();
}

EngineResult<void> Index::BeginBulk() {
  std::lock_guard lock(impl_->writerMu);
  if (!impl_->writer) return Closed();
  if (impl_->bulk) return {};
  // The marker is on disk before the first unsynced write.
  {
    std::error_code ec;
    const fs::path marker = MarkerPath(impl_->dir);
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Other(fmt::format("create {}: {}", marker.string(), std::strerror(errno)));
    ::close(fd);
    if (!SyncPath(impl_->dir, true)) return Other(fmt::format("sync {}: {}", impl_->dir, std::strerror(errno)));
  }
  try {
    impl_->writer->commit();
    impl_->writer->close();
    impl_->writer.reset();
    impl_->writer.emplace(impl_->dir, Xapian::DB_OPEN | Xapian::DB_NO_SYNC);
    impl_->bulk = true;
    impl_->uncommitted = 0;
    impl_->lastCommit = std::chrono::steady_clock::now();
  } catch (const Xapian::Error& e) {
    return Other(e.get_description());
  }
  std::lock_guard bulkLock(impl_->bulkMu);
  impl_->bulkActive = true;
  impl_->bulkError.reset();
  impl_->bulkWriter = std::jthread([impl = impl_.get()] { impl->BulkWriterLoop(); });
  return {};
}

EngineResult<void> Index::EndBulk(bool completed) {
  impl_->StopBulkWriter();
  std::optional<EngineError> failed;
  {
    std::lock_guard bulkLock(impl_->bulkMu);
    failed = std::exchange(impl_->bulkError, std::nullopt);
  }
  std::lock_guard lock(impl_->writerMu);
  if (!impl_->writer) return Closed();
  if (!impl_->bulk) return {};
  if (failed) completed = false;  // some documents may be missing: keep the mark
  try {
    impl_->writer->commit();
    impl_->writer->close();
    impl_->writer.reset();
    impl_->bulk = false;
    // One sync for the whole rebuild, before the marker goes.
    const bool synced = SyncDir(impl_->dir);
    impl_->writer.emplace(impl_->dir, Xapian::DB_OPEN);
    if (!synced) return Other(fmt::format("sync {}: {}", impl_->dir, std::strerror(errno)));
  } catch (const Xapian::Error& e) {
    return Other(e.get_description());
  }
  if (failed) return std::unexpected(*failed);
  if (!completed) return {};
  std::error_code ec;
  fs::remove(MarkerPath(impl_->dir), ec);
  if (ec) return Other(fmt::format("remove {}: {}", MarkerPath(impl_->dir).string(), ec.message()));
  (void)SyncPath(impl_->dir, true);
  impl_->rebuildPending = false;
  return {};
}

bool Index::RebuildPending() const {
  return impl_->rebuildPending;
}

bool Index::Outdated() const {
  return impl_->outdated;
}

void Index::Close() {
  if (!impl_) return;
  impl_->StopBulkWriter();  // writes what it holds; the mark stays
  {
    std::lock_guard lock(impl_->writerMu);
    impl_->closed = true;
    if (impl_->writer) {
      try {
        impl_->writer->close();  // commits what is pending
      } catch (const Xapian::Error& e) {
        zlog::Warn("index {}: close: {}", impl_->dir, e.get_description());
      }
      impl_->writer.reset();
    }
  }
  std::lock_guard lock(impl_->readersMu);
  impl_->readers.clear();
}

bool Index::IsClosed() const {
  return impl_->closed;
}

std::uint64_t Index::DocCount() const {
  std::lock_guard lock(impl_->writerMu);
  if (!impl_->writer) return 0;
  try {
    return impl_->writer->get_doccount();
  } catch (const Xapian::Error&) {
    return 0;
  }
}

const veskanalysis::IndexMapping& Index::Mapping() const {
  return impl_->mapping;
}
const std::string& Index::Dir() const {
  return impl_->dir;
}

void Index::SetMaxExpansion(std::size_t terms) {
  impl_->maxExpansion.store(terms);
}

EngineResult<SearchResponse> Index::Search(const SearchRequest& req) const {
  if (impl_->closed) return Closed();
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<Xapian::Database> db;
  {
    std::lock_guard lock(impl_->readersMu);
    if (!impl_->readers.empty()) {
      db = std::move(impl_->readers.back());
      impl_->readers.pop_back();
    }
  }
  auto giveBack = [&] {
    if (!db || impl_->closed) return;
    std::lock_guard lock(impl_->readersMu);
    impl_->readers.push_back(std::move(db));
  };

  // A reader follows the writer's commits only when reopened; a search that
  // lives across two commits fails and is retried. Any other engine error on
  // a long-lived reader is answered by a fresh reader, once.
  int modifiedRetries = 2;
  bool freshTried = false;
  for (;;) {
    try {
      if (!db) {
        db = std::make_unique<Xapian::Database>(impl_->dir);
      } else {
        db->reopen();
      }
      SearchResponse out;
      // The enquire and its match set share the reader's internals, whose
      // reference counts are not atomic: they must be gone before the reader
      // goes back to the pool, where another search may reopen it at once.
      {
        const std::size_t maxExpansion = impl_->maxExpansion.load();
        Xapian::Query query = detail::Compile(req.query, impl_->mapping, *db, maxExpansion);
        if (!req.filters.empty()) {
          std::vector<Xapian::Query> filters;
          for (const auto& f : req.filters) filters.push_back(detail::Compile(f, impl_->mapping, *db, maxExpansion));
          query = Xapian::Query(Xapian::Query::OP_FILTER, query,
                                Xapian::Query(Xapian::Query::OP_AND, filters.begin(), filters.end()));
        }
        Xapian::Enquire enquire(*db);
        enquire.set_query(query);
        enquire.set_weighting_scheme(FieldBM25());
        enquire.set_docid_order(Xapian::Enquire::ASCENDING);
        const auto from = static_cast<Xapian::doccount>(std::max(req.from, 0));
        const auto size = static_cast<Xapian::doccount>(std::max(req.size, 0));
        Xapian::MSet mset = enquire.get_mset(from, size, req.exactTotal ? db->get_doccount() : 0);
        std::optional<detail::TermMatcher> matcher;
        if (req.highlight) matcher.emplace(req.query, impl_->mapping);
        out.total = mset.get_matches_estimated();
        out.maxScore = mset.get_max_attained();
        for (auto it = mset.begin(); it != mset.end(); ++it) {
          DocumentMatch hit;
          const std::string data = it.get_document().get_data();
          detail::ReadStoredKeys(data, hit.ID, hit.Type);
          hit.Score = it.get_weight();
          if (matcher) hit.Fragments = detail::Highlight(impl_->mapping, data, *matcher);
          out.hits.push_back(std::move(hit));
        }
      }
      out.took = std::chrono::steady_clock::now() - started;
      giveBack();
      return out;
    } catch (const Xapian::DatabaseModifiedError& e) {
      if (modifiedRetries-- > 0) continue;
      return Other(e.get_description());
    } catch (const Xapian::DatabaseNotFoundError& e) {
      if (impl_->closed) return Closed();
      return Other(e.get_description());
    } catch (const Xapian::DatabaseError& e) {
      if (impl_->closed) return Closed();
      if (freshTried) return Other(e.get_description());
      zlog::Warn("index {}: reader failed ({}); retrying with a fresh reader", impl_->dir, e.get_description());
      freshTried = true;
      db.reset();
    } catch (const Xapian::Error& e) {
      giveBack();
      return Other(e.get_description());
    } catch (const std::exception& e) {  // an expression that does not compile
      giveBack();
      return Other(e.what());
    }
  }
}

}  // namespace zelk::indexmgr
