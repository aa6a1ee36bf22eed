// A request's page of a catalogue list, served from the orders a Library
// keeps of recent lists (list_orders.h): the page policy. The statement the
// page is read from is item_list.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/model/model.h"
#include "internal/storage/list_pages_options.h"
#include "internal/storage/storage.h"
#include "internal/storage/tag.h"

namespace zelk::db {
class Pool;
}

namespace zelk::storage {

struct ItemguidPage {
  std::vector<std::string> Guids;
  std::int64_t Total = 0;  // of the whole list
};
// The page GetItemguidListByCon answers and the count CountItemguidByCon
// answers. A list asked again has its whole order read on the worker pool
// and kept (Library::Orders(): within a bound, the least recently used going
// first), so that its later pages are slices of it. After a commit to a table
// its statement reads, the first request that finds the order stale brings
// it up to date from the items the commits changed (those that left taken
// out, those that joined or may have moved placed by the list's sort; a
// player's progress moves none), or leaves the placing to the worker pool
// when it would cost more than reading its page afresh; past
// ListOrders::kMostPlaced such items the order is read whole again. Until an
// order is kept or brought up to date, a page is read at its offset (a deep
// one may wait a little for it), and its total is a kept count or one brought
// up to date from the changed items. Answers are always those of a fresh
// read. Thread-safe.
ItemguidPage GetItemguidPageByCon(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                                  const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue);
// The key the list's kept order, and what was measured of it, go by in
// Library::Orders(): the same for every page of the list.
std::string ItemguidOrderKey(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                             const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue);

class ListOrders;
class ListPolicy;
struct OrderedList;

// The page policy of one Library's lists (GetItemguidPageByCon): a page from
// the kept order, or the order brought up to date first (on the request's
// path, or left to the worker pool when dearer than the page), or the page
// read afresh while the order is read whole on the worker pool. It keeps the
// built statement of each list whose order is read or placed off a request's
// path beside the list's key, so that those jobs run the list from its key.
// Thread-safe.
class ListPages {
 public:
  explicit ListPages(db::Pool& pool, ListPagesOptions options = {});
  // The jobs still running go first: the orders' reads wait for them.
  ~ListPages();
  ListPages(const ListPages&) = delete;
  ListPages& operator=(const ListPages&) = delete;

  // The page of `list` that `limit` asks for, and the list's count.
  ItemguidPage Page(const OrderedList& list, const SqlLimitReq& limit);

  // The keeper of the orders and counts, which only this object fills.
  ListOrders& Orders() const { return *orders_; }
  // What this object decides by: the lists asked again, and what placing
  // costs against a page.
  ListPolicy& Policy() const { return *policy_; }

  // A list's statement as a job off a request's path runs it.
  struct Statement;
  // Who is bringing which stale order up to date.
  class PatchTurns;

 private:
  // The statement kept for `key`, built from `list` (while the request's
  // arguments live) when none is.
  std::shared_ptr<const Statement> StatementOf(const std::string& key, const OrderedList& list);
  ItemguidPage ReadPage(const OrderedList& list, const SqlLimitReq& limit);
  void ReadWholeLater(const std::string& key, std::shared_ptr<const Statement> statement);
  void PlaceLater(const std::string& key, std::shared_ptr<const Statement> statement);

  db::Pool& pool_;
  const ListPagesOptions::Hooks hooks_;
  std::unique_ptr<PatchTurns> turns_;
  std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, std::shared_ptr<const Statement>> statements_;
  // The orders' placing jobs note their costs in it.
  std::unique_ptr<ListPolicy> policy_;
  // Last, so that it goes first: its jobs use the members above.
  std::unique_ptr<ListOrders> orders_;
};

}  // namespace zelk::storage
