// Directory listings and path marks kept in the process cache.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/zelkcache/zelkcache.h"

namespace zelk::zelkcache {

// Names (not paths) of every entry of `dir`, files and folders alike, in byte
// order. A listing is kept for 60 s, so it may be that old. A directory that
// cannot be read gives an empty list, logged and not kept.
std::vector<std::string> ReadDirGetFileNames(const std::string& dir);
// Drops the kept listing of `dir` alone (entries below it stay): a file moved
// into or out of it.
void ForgetDirListing(const std::string& dir);

// True while the path's readable mark (set for 180 s) is present.
bool PathCanRead(const std::string& path);
void SetPathCanRead(const std::string& path);

// True when a thumbnail was asked for under `key` within the last 600 s
// (among the last kMaxThumbRequestMarks keys asked for); otherwise marks the
// key and answers false. Two callers at once never both get false.
inline constexpr std::size_t kMaxThumbRequestMarks = 5000;
bool HaveRequestThumbRecently(const std::string& key);

// Marks of one family in the process cache, at most `limit` at once: past
// that the oldest goes. For marks set once per file (a scan sets one for
// every file it meets), which would otherwise grow with the library for
// their whole lifetime; a mark that went early only lets its work run again.
// Thread-safe.
class BoundedMarks {
 public:
  explicit BoundedMarks(std::size_t limit) : limit_(limit) {}
  BoundedMarks(const BoundedMarks&) = delete;
  BoundedMarks& operator=(const BoundedMarks&) = delete;

  // Sets the mark, or replaces it.
  void Set(const std::string& key, Lifetime lifetime);
  // Sets the mark only when it is not present; false when it is.
  bool Add(const std::string& key, Lifetime lifetime);

 private:
  void Keep(const std::string& key);

  const std::size_t limit_;
  std::mutex mu_;
  std::deque<std::string> order_;  // guarded by mu_, oldest first
};

}  // namespace zelk::zelkcache
