// Package-private: the list orders a Library keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelk::storage {

// Whole orders of recent lists, so that a page of a large library is a slice
// instead of a walk over every title before it. An order is used only while
// no commit through the library's pool has changed the tables it was read
// from, so an answer never differs from a fresh read. Few orders are kept:
// each holds every guid of its list.
class ListOrders {
 public:
  static constexpr std::size_t kKept = 16;

  std::shared_ptr<const std::vector<std::string>> Find(const std::string& key, std::uint64_t changes) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.changes != changes) return nullptr;
    it->second.used = ++uses_;
    return it->second.guids;
  }

  void Keep(const std::string& key, std::uint64_t changes, std::shared_ptr<const std::vector<std::string>> guids) {
    std::lock_guard lock(mu_);
    if (!entries_.contains(key) && entries_.size() >= kKept) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      entries_.erase(oldest);
    }
    entries_[key] = Entry{std::move(guids), changes, ++uses_};
  }

 private:
  struct Entry {
    std::shared_ptr<const std::vector<std::string>> guids;
    std::uint64_t changes = 0;  // of the list's tables, taken before the read
    std::uint64_t used = 0;
  };
  std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t uses_ = 0;
};

}  // namespace zelk::storage
