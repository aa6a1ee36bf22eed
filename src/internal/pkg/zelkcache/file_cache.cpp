/*
 * Keeps short-lived answers about the disk in the process cache: directory listings, readable
 * marks for paths and a debounce for thumbnail requests. A listing is looked up first and read
 * from disk only on a miss, while the marks carry no data and count by their presence alone.
 * Listings and readable marks use key families keyed by path, so ForgetPath can drop them.
 * Thumbnail marks go through BoundedMarks, which pairs the cache entries with its own queue of
 * keys to cap their number.
 */
#include "internal/pkg/zelkcache/file_cache.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <variant>

#include "infra/zlog/zlog.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/state.h"

namespace zelk::zelkcache {
namespace {

using namespace std::chrono_literals;
using Marker = std::monostate;

constexpr Lifetime kDirListLifetime = 60s;
constexpr Lifetime kPathReadableLifetime = 180s;
constexpr Lifetime kThumbRequestLifetime = 600s;

const KeyFamily kDirListKeys{"find_subtitle_dir_", KeyedBy::Path};
const KeyFamily kPathReadableKeys{"path_auth_", KeyedBy::Path};

}  // namespace

std::vector<std::string> ReadDirGetFileNames(const std::string& dir) {
  const std::string key = kDirListKeys.Key(dir);
  if (auto cached = Get<std::vector<std::string>>(key)) return std::move(*cached);

  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // An error while opening or advancing ends the loop through ec, and the names gathered so far
  // are then dropped, so a partial listing is neither returned nor kept.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    zlog::Error("read dir {} error : {}", dir, ec.message());
    return {};
  }
  // The iterator gives entries in no particular order; sorting bytewise puts "B.ass" before
  // "a.srt".
  std::sort(names.begin(), names.end());
  Set(key, names, kDirListLifetime);
  return names;
}

// Deletes one exact key, so `dir` must be spelled as it was for the listing: "/a" and "/a/" are
// two keys.
void ForgetDirListing(const std::string& dir) {
  Delete(kDirListKeys.Key(dir));
}

bool PathCanRead(const std::string& path) {
  return Has(kPathReadableKeys.Key(path));
}

void SetPathCanRead(const std::string& path) {
  Set(kPathReadableKeys.Key(path), Marker{}, kPathReadableLifetime);
}

bool HaveRequestThumbRecently(const std::string& key) {
  BoundProcessCache::State* state = internal::BoundState();
  if (state == nullptr) return false;  // nothing kept: never asked for
  // One atomic add instead of a test and a set, so the debounce holds under
  // concurrent callers too.
  return !state->thumbRequests.Add("file_request_thumb_" + key, kThumbRequestLifetime);
}

void BoundedMarks::Set(const std::string& key, Lifetime lifetime) {
  // Qualified because the member Set hides the namespace function of the same name.
  zelkcache::Set(key, Marker{}, lifetime);
  Keep(key);
}

bool BoundedMarks::Add(const std::string& key, Lifetime lifetime) {
  // A refused mark is already present, so it returns before Keep and the order stays as it was.
  if (!zelkcache::Add(key, Marker{}, lifetime)) return false;
  Keep(key);
  return true;
}

// Runs after the mark is in the cache. With a limit of 2 and m1, m2 queued, keeping m3 deletes m1
// and leaves m2, m3.
void BoundedMarks::Keep(const std::string& key) {
  std::lock_guard lock(mu_);
  order_.push_back(key);
  if (order_.size() <= limit_) return;
  // Delete takes the front key by reference, so the pop has to come after it.
  Delete(order_.front());
  order_.pop_front();
}

}  // namespace zelk::zelkcache
