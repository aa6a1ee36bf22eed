// Package-private: what the page policy (ListPages, list_pages.h) decides by,
// apart from the orders it keeps: which lists are worth reading whole, and
// whether placing items into a stale order costs more than reading a page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/storage/list_orders.h"

namespace zelk::storage {

// Thread-safe.
class ListPolicy {
 public:
  // Whether placing `placing` items is dearer than reading afresh a page
  // `rows` into the list; see ListPagesOptions::placingDearer.
  using PlacingDearer = std::function<bool(std::size_t placing, std::size_t rows)>;
  // Whether what was measured of `key`'s list still serves (an order of it
  // is kept or being read).
  using Serves = std::function<bool(const std::string& key)>;

  // Empty `dearer`: placing is compared by the times measured. Empty
  // `serves`: what was measured is kept for every list asked.
  explicit ListPolicy(PlacingDearer dearer = {}, Serves serves = {});
  ListPolicy(const ListPolicy&) = delete;
  ListPolicy& operator=(const ListPolicy&) = delete;

  // Lists recently asked, of which one asked again is read whole.
  static constexpr std::size_t kAsked = 512;
  // Whether the order of `key`, missing or stale, is worth reading whole: it
  // is `kept`, or was asked among the last kAsked lists (a list asked once,
  // among many, would only push out one asked often). Notes the asking.
  bool AskedAgain(const std::string& key, bool kept);
  // Lists whose orders were not read whole: asked once.
  std::uint64_t NotAdmitted() const;

  // Notes a fresh read of a page of `key` by the row (when its rows were
  // given): what placing is weighed against.
  void NotePageRead(const std::string& key, const ListOrders::PageRead& read);
  // Notes how long placing `placed` items into `key`'s order took.
  void NotePlacing(const std::string& key, std::chrono::steady_clock::duration took, std::size_t placed);
  // Whether placing `placing` items into `key`'s order would take longer
  // than reading afresh a page `rows` into the list (its offset and size),
  // at the last placing's time an item and the last fresh page's time a row
  // (NotePageRead): then the page is read afresh and the placing left to
  // the worker pool. False until both were measured.
  bool PlacingDearerThanPage(const std::string& key, std::size_t placing, std::size_t rows) const;

 private:
  // The last fresh page's time a row and the last placing's an item; zero
  // when none was measured.
  struct Costs {
    std::chrono::duration<double, std::nano> pageRow{};
    std::chrono::duration<double, std::nano> placingEach{};
  };
  // Called with mu_ held.
  void PruneLocked();

  const PlacingDearer dearer_;
  const Serves serves_;
  // Held while serves_ runs, which may take the orders' lock: the orders
  // never call this object.
  mutable std::mutex mu_;
  // Guarded by mu_:
  // The keys of the lists asked last, oldest first, as hashes.
  std::deque<std::size_t> asked_;
  std::unordered_multiset<std::size_t> askedSet_;
  std::uint64_t notAdmitted_ = 0;
  std::unordered_map<std::string, Costs> costs_;
};

}  // namespace zelk::storage
