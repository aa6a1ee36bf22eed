/*
 * Turns index messages and full rebuilds into documents and collects them in one shared batch.
 * Messages wait in two bounded queues until RunBuildIndex takes them off, and each becomes a job
 * on the builder pool that adds its document to the batch. A rebuild instead pages through the
 * database on the calling thread. Separate counts follow accepted messages, jobs in the pool and
 * rebuild calls, so that shutdown can wait for them, while mu_ guards the flags for running
 * receivers and a running rebuild. Searches and deletions go straight to the facade.
 */
#include "internal/service/search/index_service.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "infra/zlog/zlog.h"
#include "internal/service/search/catalogue_documents.h"
#include "internal/storage/search_reads.h"

namespace zelk::search {

// The initialisers read options_, since the parameter has been moved from. A builderThreads of 0
// means half the processor limit, at least 1: a limit of 5 gives 2 workers.
IndexService::IndexService(ServiceOptions options)
    : options_(std::move(options)),
      facade_(options_.facade ? options_.facade : MakeMediaIndexFacade()),
      indexItemQueue_(options_.queueCapacity),
      indexGuidQueue_(options_.queueCapacity),
      batch_(options_.batch, [this] { return Facade(); }),
      builders_(workerpool::PoolOptions{
          .name = "index-build",
          .maxWorkers = options_.builderThreads > 0 ? options_.builderThreads
                                                    : std::max<std::size_t>(1, workerpool::ProcessorLimit() / 2)}) {}

IndexService::~IndexService() {
  Stop();
  // Stop makes a rebuild give up at its next page, but the call may still be using the members, so
  // they must not go before it has returned.
  rebuilds_.Wait();
}

bool IndexService::SendIndexItem(IndexItem msg) {
  // Counted before the push, because a builder may finish the message before Push returns. A
  // refused message gives its count back.
  accepted_.Add();
  if (indexItemQueue_.Push(std::move(msg), stop_.get_token())) return true;
  accepted_.Done();
  return false;
}

bool IndexService::SendIndexGuid(IndexGuid msg) {
  accepted_.Add();
  if (indexGuidQueue_.Push(std::move(msg), stop_.get_token())) return true;
  accepted_.Done();
  return false;
}

bool IndexService::WaitIdle(std::chrono::milliseconds timeout) {
  // Zero means the jobs have run and their documents were handed to the batch; nothing is flushed
  // here.
  return accepted_.WaitFor(timeout);
}

void IndexService::RunBuildIndex() {
  {
    std::lock_guard lock(mu_);
    // Checked under mu_, where Stop also waits: either this call sees the stop request, or Stop
    // sees running_ and waits. A second call while one is running returns at once.
    if (running_ || stop_.stop_requested()) return;
    running_ = true;
  }
  // Either queue may deliver first: each gets a receiver, and both feed the
  // one builder pool.
  std::jthread guids([this] {
    workerpool::SetThreadName("index-guids");
    Receive(indexGuidQueue_, stop_.get_token());
  });
  Receive(indexItemQueue_, stop_.get_token());
  // Both receivers must have ended before running_ is cleared, since Stop takes that as the sign
  // that no more jobs will be submitted.
  guids.join();
  std::lock_guard lock(mu_);
  running_ = false;
  changed_.notify_all();
}

void IndexService::Receive(syncx::BoundedQueue<IndexItem>& q, std::stop_token stop) {
  while (auto msg = q.Pop(stop)) {
    if (!Dispatch([this, m = std::move(*msg)] { BuildFromItem(m); })) return;
  }
}

void IndexService::Receive(syncx::BoundedQueue<IndexGuid>& q, std::stop_token stop) {
  while (auto msg = q.Pop(stop)) {
    if (!Dispatch([this, m = std::move(*msg)] {
          // The database reads happen here, on a builder thread. An item that is not found adds
          // nothing but still counts as done.
          if (auto doc = buildIndexByItemGuid(m)) batch_.addToBatch(std::move(*doc));
        })) {
      return;
    }
  }
}

bool IndexService::Dispatch(std::function<void()> job) {
  if (stop_.stop_requested()) return false;
  // Counted before Submit, as the job may end before Submit returns.
  building_.Add();
  const bool taken = builders_.Submit([this, job = std::move(job)] {
    // The destructor releases the counts however the job ends. building_ goes last because Stop
    // waits for it, and the service may be destroyed soon after.
    struct Done {
      IndexService& svc;
      ~Done() {
        svc.accepted_.Done();
        svc.building_.Done();
      }
    } done{*this};
    job();
  });
  if (!taken) building_.Done();
  return taken;
}

void IndexService::BuildFromItem(const IndexItem& msg) {
  if (msg.Type == itemtype::Person) {
    // A message whose record is absent is dropped without an error.
    if (msg.Person) batch_.addToBatch(buildPersonIndex(*msg.Person));
    return;
  }
  if (!msg.Item) return;
  batch_.addToBatch(buildItemIndex(*msg.Item, msg.Persons, msg.ItemPersons, msg.Type));
}

void IndexService::Stop() {
  // The order follows the path of a message: first no new ones, then the receivers end, then the
  // jobs they submitted, and last the batch those jobs write to. Stopping the batch earlier would
  // leave running jobs adding to a stopped batch.
  stop_.request_stop();
  indexItemQueue_.Close();
  indexGuidQueue_.Close();
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !running_; });
  }
  building_.Wait();
  batch_.Stop();
}

void IndexService::FlushPendingIndexes() {
  zlog::Info("Flushing pending indexes before shutdown...");
  batch_.flushBatch();
}

bool IndexService::IsRebuilding() const {
  std::lock_guard lock(mu_);
  return rebuildMarker_;
}

bool IndexService::AcquireRebuild() {
  std::unique_lock lock(mu_);
  // Waits its turn behind another rebuild; false means the stop came while that one still held the
  // marker. If the marker is free it is taken even after a stop request, and the check in
  // RebuildItems then ends the rebuild.
  if (!changed_.wait(lock, stop_.get_token(), [&] { return !rebuildMarker_; })) return false;
  rebuildMarker_ = true;
  return true;
}

void IndexService::ReleaseRebuild() {
  std::lock_guard lock(mu_);
  rebuildMarker_ = false;
  // Stop waits on the same condition for running_, so waking a single waiter could pick the wrong
  // one.
  changed_.notify_all();
}

Status IndexService::RebuildIndex() {
  rebuilds_.Add();
  struct Leave {
    syncx::WaitGroup& wg;
    ~Leave() { wg.Done(); }
  } leave{rebuilds_};
  if (!AcquireRebuild()) return Fail("index rebuild stopped: the service is shutting down");
  // Held for the whole rebuild, so that BeginRebuild and EndRebuild reach the same index.
  const std::shared_ptr<IndexFacade> index = Facade();
  // Bulk writing: rare commits and one sync at the end. Without it the
  // rebuild still works, only slower.
  const FacadeResult bulk = index->BeginRebuild();
  if (bulk.Code != kCodeSuccess) zlog::Warn("index rebuild without bulk writing: {}", bulk.Msg);
  Status s = RebuildItems();
  if (s) s = RebuildPersons();
  // Must come before EndRebuild, so that the last documents are part of the final commit.
  batch_.flushBatch();
  if (bulk.Code == kCodeSuccess) {
    // A rebuild that did not complete stays marked, so it is run again.
    const FacadeResult end = index->EndRebuild(s.has_value());
    if (end.Code != kCodeSuccess) {
      zlog::Error("index rebuild: final commit failed: {}", end.Msg);
      // An earlier error is kept, as it tells why the rebuild stopped.
      if (s) s = Fail("index rebuild: " + end.Msg);
    }
  }
  if (s) zlog::Info("Index rebuild completed");
  ReleaseRebuild();
  return s;
}

Status IndexService::RebuildItems() {
  std::string after;
  for (;;) {
    if (stop_.stop_requested()) return Fail("index rebuild stopped: the service is shutting down");
    auto page = storage::GetSearchItemPage(after, options_.rebuildPageSize);
    if (!page) {
      zlog::Error("rebuild index read items error : {}", page.error().Text());
      return Fail("index rebuild: " + page.error().Text());
    }
    if (page->empty()) return {};
    // The last guid is where the next page starts, and it is copied before the loop below moves
    // the rows away.
    after = page->back().Guid;
    std::vector<ItemToIndex> items;
    items.reserve(page->size());
    for (auto& item : *page) {
      // Copied first, because the next line moves the item that holds it.
      itemtype::ItemType type = item.Type;
      items.push_back(ItemToIndex{.Item = std::move(item), .Type = std::move(type)});
    }
    for (auto& doc : BuildItemDocuments(items)) batch_.addToBatch(std::move(doc));
    for (const auto& it : items) zlog::Info("rebuild index {}", it.Item.Guid);
    batch_.flushBatch();
    // A short page is the last one. With a page size of 500, 1200 items take three reads, while
    // 1000 items take a third read that comes back empty.
    if (static_cast<std::int64_t>(items.size()) < options_.rebuildPageSize) return {};
  }
}

// Pages like RebuildItems, but a person's document needs only its own row, so no links are read.
Status IndexService::RebuildPersons() {
  std::string after;
  for (;;) {
    if (stop_.stop_requested()) return Fail("index rebuild stopped: the service is shutting down");
    auto page = storage::GetSearchPersonPage(after, options_.rebuildPageSize);
    if (!page) {
      zlog::Error("rebuild index read persons error : {}", page.error().Text());
      return Fail("index rebuild: " + page.error().Text());
    }
    if (page->empty()) return {};
    after = page->back().Guid;
    for (const auto& person : *page) {
      batch_.addToBatch(buildPersonIndex(person));
      zlog::Info("rebuild index {}", person.Guid);
    }
    batch_.flushBatch();
    if (static_cast<std::int64_t>(page->size()) < options_.rebuildPageSize) return {};
  }
}

ZelkSearchResult IndexService::DoSearch(const ZelkSearchReq& req) {
  const FacadeSearchResult r = Facade()->SearchMedia(req.Text, req.Size, req.From, req.Matches);
  if (r.Code != kCodeSuccess) {
    zlog::Error("do search {{Text:{} Size:{} From:{}}} error code {}", req.Text, req.Size, req.From, r.Code);
  }
  zlog::Debug("search {{Text:{} Size:{} From:{}}} success", req.Text, req.Size, req.From);
  ZelkSearchResult out{.Code = r.Code, .Total = r.Total, .Cost = r.Cost, .MaxScore = r.MaxScore};
  std::unordered_set<std::string> seen;
  for (const auto& hit : r.Hits) {
    // The first hit of an ID wins, so hits a, b, a give a, b. Total stays as the index reported it
    // and may exceed the number of hits.
    if (seen.insert(hit.ID).second)
      out.Hits.push_back(ZelkDocumentMatch{.ID = hit.ID, .Score = hit.Score, .Type = hit.Type});
  }
  return out;
}

Status IndexService::DelAllIndex() {
  const FacadeResult r = Facade()->DelMediaAll();
  if (r.Code != kCodeSuccess) {
    zlog::Error("clean all index error code {}", r.Code);
    // The log gets the code and the caller gets the message; the two calls below do the same.
    return Fail(r.Msg);
  }
  return {};
}

Status IndexService::DelIndexByGuid(const std::string& guid) {
  const FacadeResult r = Facade()->DelMediaIndex(guid);
  if (r.Code != kCodeSuccess) {
    zlog::Error("del index {} error code {}", guid, r.Code);
    return Fail(r.Msg);
  }
  return {};
}

Status IndexService::SetIndexDir(const std::string& dir) {
  const FacadeResult r = Facade()->SetMediaIndexDir(dir);
  if (r.Code != kCodeSuccess) {
    zlog::Error("set search index dir eror {}", r.Code);
    return Fail(r.Msg);
  }
  return {};
}

namespace {
syncx::Bound<IndexService> boundIndexService;
}  // namespace

IndexServiceBinding BindIndexService(IndexService& service) {
  return IndexServiceBinding(boundIndexService, service);
}

IndexService* BoundService() {
  // The pointer carries no ownership, so the service has to outlive whatever the caller does with
  // it.
  return boundIndexService.Get();
}

}  // namespace zelk::search
