// The index this package writes to and searches, seen through a narrow
// interface: the media index module answers every call with a result code and
// a message (0 success, 2 bad argument, 3 no index directory, -1 engine
// failure). The index service writes to the process's media index unless it
// is handed another (tests hand recording fakes); that answers code 3 "empty
// index directory" until the index has been opened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/service/search/document.h"

namespace zelk::search {

inline constexpr int kCodeSuccess = 0;

struct FacadeResult {
  int Code = 0;
  std::string Msg{};
  // Documents written by a batch, when it wrote any.
  std::optional<std::int64_t> Indexed{};
};

struct FacadeHit {
  std::string ID{};
  double Score = 0;
  std::string Type{};  // the indexed type's name ("Person" for a person); empty when unknown
};

struct FacadeSearchResult {
  int Code = 0;
  std::string Msg{};
  std::vector<FacadeHit> Hits{};
  std::uint64_t Total = 0;
  std::uint64_t Cost = 0;
  double MaxScore = 0;
};

// Field name -> regular expression that a term of the field must match.
using SearchMatches = std::vector<std::map<std::string, std::string>>;

// Implementations are called from several threads at once.
class IndexFacade {
 public:
  virtual ~IndexFacade() = default;
  virtual FacadeResult AddMediaIndex(const ZelkIndex& doc) = 0;
  virtual FacadeResult AddMediaIndexBatch(const std::vector<ZelkIndex>& docs) = 0;
  virtual FacadeResult DelMediaIndex(const std::string& id) = 0;
  virtual FacadeResult DelMediaAll() = 0;
  virtual FacadeResult SetMediaIndexDir(const std::string& path) = 0;
  virtual FacadeSearchResult SearchMedia(const std::string& text, std::int64_t size, std::int64_t from,
                                         const SearchMatches& matches) = 0;
  // Whether the index is open for writing; documents wait while it is not.
  virtual bool Ready() = 0;
  // Why the index is not open, for the log; asked while Ready() is false.
  virtual std::string NotReadyReason() { return "it has not been opened"; }
  // A full rebuild writes between these two calls: the index may then commit
  // rarely and skip syncing until EndRebuild, and remembers on disk that a
  // rebuild is under way until EndRebuild(true), so that a rebuild cut short
  // by a crash is run again.
  virtual FacadeResult BeginRebuild() = 0;
  virtual FacadeResult EndRebuild(bool completed) = 0;
};

// The process's media index (the bound one of the media index module).
std::shared_ptr<IndexFacade> MakeMediaIndexFacade();

}  // namespace zelk::search
