// Private to the index engine's source files: the field table, the document
// builder, the weighting scheme and the Index state.
#pragma once

#include <xapian.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "infra/zelk-media-search/indexmgr/engine.h"

namespace zelk::indexmgr::detail {

// The engine refuses longer terms, prefix included.
inline constexpr std::size_t kMaxTermBytes = 245;
// Terms "XNC:<character>" record each character of the name's terms, so that
// "the name contains this character" is one term lookup instead of a scan.
inline constexpr std::string_view kNameCharPrefix = "XNC:";

struct IndexedField {
  std::string_view name;
  std::string_view prefix;
  bool positions;  // only the name is searched by phrase
};
// Every document field, in record order.
const std::vector<IndexedField>& Fields();
const IndexedField* FindField(std::string_view name);

// The unique key term of a document id.
std::string KeyTerm(std::string_view id);

// Analyses the document into engine terms. The title carries the document
// length (its terms count once per occurrence); every other field is indexed
// with no within-document frequency, so that long person lists or
// descriptions do not push exact titles down.
Xapian::Document MakeDocument(const veskanalysis::IndexMapping& mapping, const std::string& id, const MediaItem& item);

// The values of a document field as the record holds them.
std::vector<std::string> FieldValues(const MediaItem& item, std::string_view field);

// BM25 per term with the title as the document length; a term indexed with no
// frequency scores its idf alone, as one occurrence in an average document.
class FieldBM25 final : public Xapian::Weight {
 public:
  FieldBM25();
  FieldBM25* clone() const override { return new FieldBM25(); }
  void init(double factor) override;
  std::string name() const override { return "zelk.FieldBM25"; }
  std::string serialise() const override { return {}; }
  FieldBM25* unserialise(const std::string&) const override { return new FieldBM25(); }
  double get_sumpart(Xapian::termcount wdf, Xapian::termcount doclen, Xapian::termcount uniqterms) const override;
  double get_maxpart() const override;
  double get_sumextra(Xapian::termcount, Xapian::termcount) const override { return 0; }
  double get_maxextra() const override { return 0; }

 private:
  double weight_ = 0;  // idf times the clause factor (boost)
  double avgLen_ = 1;
};

// The file whose presence says a rebuild has not completed in this directory.
inline constexpr std::string_view kRebuildMarker = "zelk-rebuild-incomplete";

// Compiles a query tree against the database (expansions read its terms, at
// most maxExpansion each).
Xapian::Query Compile(const QueryNode& node, const veskanalysis::IndexMapping& mapping, const Xapian::Database& db,
                      std::size_t maxExpansion);

// The id and the type (the one value of the "type" field) of a document's
// stored data; each is left empty where the data does not hold it.
void ReadStoredKeys(const std::string& data, std::string& id, std::string& type);

// Which field terms a query asks for, expansions included: the terms that
// highlighting marks.
class TermMatcher {
 public:
  TermMatcher(const QueryNode& query, const veskanalysis::IndexMapping& mapping);
  ~TermMatcher();
  TermMatcher(const TermMatcher&) = delete;
  TermMatcher& operator=(const TermMatcher&) = delete;
  bool Matches(const IndexedField& field, std::string_view term) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fragments of the stored fields of a hit, with the terms the query asks for
// marked.
std::map<std::string, std::vector<std::string>> Highlight(const veskanalysis::IndexMapping& mapping,
                                                          const std::string& data, const TermMatcher& matcher);

}  // namespace zelk::indexmgr::detail

namespace zelk::indexmgr {

struct Index::Impl {
  std::string dir;
  veskanalysis::IndexMapping mapping;  // set once

  std::atomic<bool> closed{false};
  std::atomic<bool> rebuildPending{false};  // opened over a rebuild cut short
  std::atomic<std::size_t> maxExpansion{kDefaultMaxExpansion};
  bool outdated = false;                    // set once: its documents were analysed by an older version
  mutable std::mutex writerMu;
  // Guarded by writerMu:
  std::optional<Xapian::WritableDatabase> writer;  // empty once closed
  bool bulk = false;                               // between BeginBulk and EndBulk
  std::size_t uncommitted = 0;                     // documents written since the last commit (bulk)
  std::chrono::steady_clock::time_point lastCommit{};

  // Bulk mode: the bulk writer thread writes one analysed batch while the
  // caller analyses the next; Batch waits while the slot is taken.
  std::mutex bulkMu;
  std::condition_variable bulkCv;
  // Guarded by bulkMu:
  // A batch handed over; it stays until it is written.
  std::optional<std::vector<std::pair<std::string, Xapian::Document>>> bulkSlot;
  // The last batch written, for the next Batch call to free.
  std::vector<std::pair<std::string, Xapian::Document>> bulkWritten;
  bool bulkActive = false;               // the bulk writer takes batches
  std::optional<EngineError> bulkError;  // the first failure, for Batch and EndBulk
  std::jthread bulkWriter;               // runs between BeginBulk and EndBulk (or Close)

  void BulkWriterLoop();
  // Lets the bulk writer write what it holds, then joins it. Never with
  // writerMu held: the writer needs it.
  void StopBulkWriter();

  // Readers are never shared between threads: a search takes one out of the
  // pool and puts it back when done.
  mutable std::mutex readersMu;
  mutable std::vector<std::unique_ptr<Xapian::Database>> readers;  // guarded by readersMu
};

}  // namespace zelk::indexmgr
