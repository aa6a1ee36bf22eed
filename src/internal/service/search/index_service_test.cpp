/*
 * Checks the indexing service against a small catalogue in a test database, with an index that
 * records what reaches it. Announced messages pass through the queues, the builder pool and the
 * batch before they are written, while a rebuild reads the database itself, page by page, and
 * searches and deletes go straight to the index. RunBuildIndex blocks its caller until Stop, so
 * the queue tests give it a thread, wait for the service to be idle before stopping it, and flush
 * before they look at the written documents. The fixture's options carry a fake clock, so its
 * batch delay passes only when a test moves the clock.
 */
#include "internal/service/search/index_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "internal/service/search/catalogue_documents.h"
#include "internal/service/search/recording_index_test.h"
#include "internal/service/search/search.h"
#include "internal/storage/catalogue_fixture.h"

namespace zelk::search {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

using testing::kQuiet;

// List fields carry no order: compare them sorted.
ZelkIndex Sorted(ZelkIndex d) {
  // The pointers refer to the by-value copy, so the caller's document keeps its order. Persons
  // {"Al", "Alice", "Ali", "Bob"} becomes {"Al", "Ali", "Alice", "Bob"} whichever way it was read.
  for (auto* list : {&d.Py, &d.Alias, &d.Persons, &d.Roles}) std::sort(list->begin(), list->end());
  return d;
}

// A small catalogue: a movie with two credited people, a show whose cast is
// credited on its season, a video, a plain folder, two folder-view folders,
// and items that never get a document (season, episode, library).
class IndexServiceTest : public storage::testing::CatalogueTest {
 protected:
  // The rows hang together by guid: e1 belongs to s1 and s1 to t1. That chain is how a credit on
  // s1 ends up in the document of t1. Expected ids, counts and batch sizes in the tests below
  // follow from these rows, so a new one changes them.
  void SetUp() override {
    CatalogueTest::SetUp();
    // Pinyin maps a title to its syllables, and the document keeps their initials: "fu chou zhe"
    // gives "fcz". The original title and the alternative titles both end up in Alias.
    AddItem(storage::Item{.Guid = "m1",
                          .Pinyin = R"({"复仇者": ["fu chou zhe"]})",
                          .Type = itemtype::Movie,
                          .Title = "复仇者",
                          .OriginalTitle = "Avengers",
                          .AlternativeTitles = R"({"titles": [{"title": "The Avengers"}]})"});
    AddItem(storage::Item{.Guid = "t1", .Type = itemtype::TV, .Title = "Show"});
    AddItem(storage::Item{.Guid = "s1", .Type = itemtype::Season, .Title = "Season 1", .ParentGuid = "t1"});
    AddItem(storage::Item{.Guid = "e1", .Type = itemtype::Episode, .ParentGuid = "s1"});
    AddItem(storage::Item{.Guid = "v1", .Type = itemtype::Video, .Title = "clip"});
    // This folder leaves LogicType at its default, unlike the two after it; the tests expect a
    // document for all three.
    AddItem(storage::Item{.Guid = "d0", .Type = itemtype::Directory, .Title = "old folder"});
    AddItem(storage::Item{.Guid = "fv_1", .Type = itemtype::Directory, .Title = "top", .LogicType = 1});
    AddItem(storage::Item{.Guid = "fv_2", .Type = itemtype::Directory, .Title = "sub", .LogicType = 2});
    AddItem(storage::Item{.Guid = "lib", .Type = itemtype::MediaDB, .Title = "Movies"});
    // AlsoKnowAs is split at the comma. "Ali,Al" gives two aliases in the document of p1, and two
    // more entries beside "Alice" among the Persons of m1.
    Put(storage::PersonMapping(),
        std::vector<storage::Person>{{.Guid = "p1", .Lan = "en", .Name = "Alice", .AlsoKnowAs = "Ali,Al"},
                                     {.Guid = "p2", .Lan = "en", .Name = "Bob"},
                                     {.Guid = "p3", .Lan = "en", .Pinyin = R"({"x": ["ka luo"]})", .Name = "Carol"},
                                     {.Guid = "p4", .Lan = "en", .Name = "Dan"}});
    // The empty role of p2 adds Bob to the movie's Persons but nothing to its Roles. The credit of
    // p4 sits on an episode, so neither Dan nor "Guest" may turn up in the show.
    Put(storage::ItemPersonMapping(),
        std::vector<storage::ItemPerson>{{.ItemGuid = "m1", .PersonGuid = "p1", .Role = "Hero"},
                                         {.ItemGuid = "m1", .PersonGuid = "p2", .Role = ""},
                                         {.ItemGuid = "s1", .PersonGuid = "p3", .Role = "Lead"},
                                         {.ItemGuid = "e1", .PersonGuid = "p4", .Role = "Guest"}});
  }

  // The index is shared with the service, so a test can still read it afterwards. The clock is
  // only lent by pointer and must outlive the service, which holds for a service local to a test
  // body. The default page size takes all items in one page and all people in another.
  ServiceOptions Options(std::int64_t pageSize = 200) {
    return ServiceOptions{.rebuildPageSize = pageSize, .batch = BatchOptions{.clock = &clock_}, .facade = index_};
  }

  static const ZelkIndex& MovieDoc() {
    static const ZelkIndex d{.ID = "m1",
                             .Name = "复仇者",
                             .Py = {"fcz"},
                             .Alias = {"Avengers", "The Avengers"},
                             .Persons = {"Al", "Alice", "Ali", "Bob"},
                             .Roles = {"Hero"},
                             .Type = "Movie"};
    return d;
  }

  std::shared_ptr<testing::RecordingIndex> index_ = std::make_shared<testing::RecordingIndex>();
  // Stands still until a test advances it, so a pending document stays pending while the test
  // counts it.
  clock::FakeClock clock_;
};

// Calls the builder function directly, with no service, queue or batch in between. An empty result
// means that the guid gets no document.
TEST_F(IndexServiceTest, ByGuidBuilder) {
  struct Case {
    const char* name;
    IndexGuid msg;
    std::optional<ZelkIndex> want;
  } cases[] = {
      {"missing item", {.Guid = "nope", .Type = itemtype::Movie}, std::nullopt},
      {"folder-view folder",
       {.Guid = "fv_2", .Type = itemtype::Directory},
       ZelkIndex{.ID = "fv_2", .Name = "sub", .Type = "Directory"}},
      {"plain folder",
       {.Guid = "d0", .Type = itemtype::Directory},
       ZelkIndex{.ID = "d0", .Name = "old folder", .Type = "Directory"}},
      {"movie with its people", {.Guid = "m1", .Type = itemtype::Movie, .Lan = "en"}, MovieDoc()},
      // A show's cast is credited on its seasons; episodes' guests do not count.
      {"show with its seasons' people",
       {.Guid = "t1", .Type = itemtype::TV},
       ZelkIndex{.ID = "t1", .Name = "Show", .Persons = {"Carol"}, .Roles = {"Lead"}, .Type = "TV"}},
      {"video", {.Guid = "v1", .Type = itemtype::Video}, ZelkIndex{.ID = "v1", .Name = "clip", .Type = "Video"}},
  };
  for (const auto& c : cases) {
    auto got = buildIndexByItemGuid(c.msg);
    // Stops the test on a mismatch, because the comparison below dereferences c.want whenever got
    // holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(Sorted(*got), Sorted(*c.want)) << c.name;
    }
  }
}

// The batch sizes also show that rows without a document take no place in a page: six items fill
// three pages of two and four people fill two, although the item table holds nine rows.
TEST_F(IndexServiceTest, RebuildWritesEveryDocumentOncePageByPage) {
  IndexService svc(Options(/*pageSize=*/2));
  ASSERT_TRUE(svc.RebuildIndex().has_value());
  // Items in guid order (seasons, episodes and the library have none), then
  // people in guid order.
  EXPECT_EQ(index_->WrittenIds(), (Ids{"d0", "fv_1", "fv_2", "m1", "t1", "v1", "p1", "p2", "p3", "p4"}));
  // One flush per page of two rows.
  EXPECT_EQ(index_->BatchSizes(), (std::vector<std::size_t>{2, 2, 2, 2, 2}));
  // The positions follow the id order checked above: 3 is m1, 6 is p1 and 8 is p3. The two people
  // are compared unsorted, so the aliases of p1 must keep the order of AlsoKnowAs.
  const auto written = index_->Written();
  EXPECT_EQ(Sorted(written[3]), Sorted(MovieDoc()));
  EXPECT_EQ(written[8], (ZelkIndex{.ID = "p3", .Name = "Carol", .Py = {"kl"}, .Type = "Person"}));
  EXPECT_EQ(written[6], (ZelkIndex{.ID = "p1", .Name = "Alice", .Alias = {"Ali", "Al"}, .Type = "Person"}));
  EXPECT_FALSE(svc.IsRebuilding());
  EXPECT_EQ(index_->RebuildCalls(), (Ids{"begin", "end completed"}));

  // The same documents again: a rebuild is repeatable.
  ASSERT_TRUE(svc.RebuildIndex().has_value());
  // The recorder keeps adding to its list, so ten documents from each of the two rebuilds make
  // twenty.
  EXPECT_EQ(index_->WrittenIds().size(), 20u);
}

TEST_F(IndexServiceTest, QueueAndRebuildAgreeOnFolders) {
  IndexService svc(Options());
  std::jthread runner([&] { svc.RunBuildIndex(); });
  ASSERT_TRUE(svc.SendIndexItem(
      IndexItem{.Item = storage::Item{.Guid = "fv_2", .Type = itemtype::Directory, .Title = "sub", .LogicType = 2},
                .Type = itemtype::Directory}));
  ASSERT_TRUE(svc.SendIndexItem(
      IndexItem{.Item = storage::Item{.Guid = "d0", .Type = itemtype::Directory, .Title = "old folder"},
                .Type = itemtype::Directory}));
  // Carries only the guid, so the builder has to read the movie and its credits from the database,
  // whereas the folders above travel whole in their messages.
  ASSERT_TRUE(svc.SendIndexGuid(IndexGuid{.Guid = "m1", .Type = itemtype::Movie, .Lan = "en"}));
  // The database has no row for p9, so this document can only come from the person inside the
  // message.
  ASSERT_TRUE(svc.SendIndexItem(
      IndexItem{.Person = storage::Person{.Guid = "p9", .Name = "New", .AlsoKnowAs = "N"}, .Type = itemtype::Person}));
  ASSERT_TRUE(svc.SendIndexItem(IndexItem{.Type = itemtype::Person}));  // no person: nothing
  ASSERT_TRUE(svc.WaitIdle(5s));                                        // messages still queued at a stop are dropped
  svc.Stop();
  runner.join();
  // Five messages were accepted but one had no person, which leaves four documents. Stop does not
  // write them and the clock has not moved, so all four are still in the batch.
  EXPECT_EQ(svc.Batch().Pending(), 4u);
  svc.FlushPendingIndexes();
  auto ids = index_->WrittenIds();
  // Compared as a set because documents are built in parallel and may reach the batch in any
  // order.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"d0", "fv_2", "m1", "p9"}));
  for (const auto& d : index_->Written()) {
    if (d.ID == "m1") {
      EXPECT_EQ(Sorted(d), Sorted(MovieDoc()));
    }
    if (d.ID == "p9") {
      EXPECT_EQ(d, (ZelkIndex{.ID = "p9", .Name = "New", .Alias = {"N"}, .Type = "Person"}));
    }
  }
  // Sends after the stop are refused instead of waiting for ever.
  EXPECT_FALSE(svc.SendIndexGuid(IndexGuid{.Guid = "v1", .Type = itemtype::Video}));
}

TEST_F(IndexServiceTest, QueuedDocumentsAreWrittenByTheTimer) {
  IndexService svc(Options());
  std::jthread runner([&] { svc.RunBuildIndex(); });
  ASSERT_TRUE(svc.SendIndexGuid(IndexGuid{.Guid = "v1", .Type = itemtype::Video}));
  // Wait until the document is pending, then let the delay pass.
  ASSERT_TRUE(svc.WaitIdle(5s));
  ASSERT_EQ(svc.Batch().Pending(), 1u);
  // The clock has to move before the poke, so that the flusher finds the delay already over when
  // it looks again.
  clock_.Advance(500ms);
  svc.Batch().Poke();
  // The write happens on the flusher's thread, so the test waits for it before reading the ids.
  ASSERT_TRUE(index_->WaitWritten(1));
  EXPECT_EQ(index_->WrittenIds(), (Ids{"v1"}));
  svc.Stop();
}

TEST_F(IndexServiceTest, ASecondRebuildWaitsForTheFirst) {
  IndexService svc(Options());
  // Keeps the first rebuild inside its write, and so in possession of the marker, for as long as
  // the test needs.
  index_->HoldBatches(true);
  auto first = std::async(std::launch::async, [&] { return svc.RebuildIndex(); });
  ASSERT_TRUE(index_->WaitInBatch(1));  // the first rebuild is writing its first page
  EXPECT_TRUE(svc.IsRebuilding());
  auto second = std::async(std::launch::async, [&] { return svc.RebuildIndex(); });
  // The second one does not get as far as writing while the first holds the marker.
  EXPECT_FALSE(index_->WaitInBatch(2, kQuiet));
  // A wait of zero only asks whether the call has returned. The second rebuild must be waiting,
  // not have failed because another one was running.
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  index_->HoldBatches(false);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_FALSE(svc.IsRebuilding());
  // Two full rebuilds, one after the other.
  Ids once = {"d0", "fv_1", "fv_2", "m1", "t1", "v1", "p1", "p2", "p3", "p4"};
  // Items and people are written in separate pages, so two rebuilds running into each other could
  // mix their ids; the exact sequence rules that out.
  Ids twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(index_->WrittenIds(), twice);
}

// Items are written before people are read, so the missing table stops the rebuild halfway: the
// item documents stay written and the call still fails.
TEST_F(IndexServiceTest, ARebuildFailsWhenTheDatabaseCannotBeRead) {
  IndexService svc(Options());
  Exec("DROP TABLE person");
  auto s = svc.RebuildIndex();
  EXPECT_FALSE(s.has_value());
  // The marker has to be released on failure too, or the next rebuild would wait for it for ever.
  EXPECT_FALSE(svc.IsRebuilding());
  EXPECT_EQ(index_->WrittenIds(), (Ids{"d0", "fv_1", "fv_2", "m1", "t1", "v1"}));  // the items got through
  EXPECT_EQ(index_->RebuildCalls(), (Ids{"begin", "end cut short"})) << "the index stays marked for a rerun";
}

TEST(IndexServiceCallsTest, SearchDropsRepeatedIdsAndPassesCodesOn) {
  auto index = std::make_shared<testing::RecordingIndex>();
  IndexService svc(ServiceOptions{.facade = index});
  index->AnswerSearchWith(FacadeSearchResult{
      .Code = 0, .Hits = {{"a", 3.0}, {"b", 2.0}, {"a", 1.0}, {"c", 0.5}, {"b", 0.1}}, .Total = 5, .MaxScore = 3.0});
  auto r = svc.DoSearch(ZelkSearchReq{.Text = "x", .Size = 80});
  EXPECT_EQ(r.Code, 0);
  // The first hit of each id wins, so a keeps 3.0 and b keeps 2.0, and the order of the index is
  // preserved.
  EXPECT_EQ(r.Hits, (std::vector<ZelkDocumentMatch>{{"a", 3.0}, {"b", 2.0}, {"c", 0.5}}));
  // Total is the index's own count, passed on as it is: still 5 although only three hits remain.
  EXPECT_EQ(r.Total, 5u);
  EXPECT_EQ(r.MaxScore, 3.0);
  // The recorder notes a search as text, size and offset; From was left at 0.
  EXPECT_EQ(index->Searches(), (Ids{"x|80|0"}));

  // This answer stays in force until the next AnswerWith, so the delete, the clearing and the
  // change of directory below all fail with the same message.
  index->AnswerWith(FacadeResult{.Code = -1, .Msg = "engine down"});
  auto del = svc.DelIndexByGuid("g1");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().Text(), "engine down");
  EXPECT_EQ(index->Deleted(), (Ids{"g1"}));
  EXPECT_FALSE(svc.DelAllIndex().has_value());
  EXPECT_EQ(svc.SetIndexDir("/meta/index").error().Text(), "engine down");
  index->AnswerWith(FacadeResult{.Code = 0, .Msg = "success"});
  EXPECT_TRUE(svc.DelAllIndex().has_value());
}

TEST(IndexServiceCallsTest, WithoutAnIndexEveryCallAnswersCodeThree) {
  IndexService svc;  // on the media index, of which none is bound
  auto r = svc.DoSearch(ZelkSearchReq{.Text = "x", .Size = 20});
  EXPECT_EQ(r.Code, 3);
  EXPECT_TRUE(r.Hits.empty());
  // A search hands the index's code to its caller, while a call that changes the index turns it
  // into an error carrying the message.
  auto s = svc.DelAllIndex();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "empty index directory");
}

// The package functions reach the service bound while its binding lives,
// then the one bound before (the test program's own, if any); without one a
// search answers code 3, a send is dropped and a change fails.
TEST(IndexServiceCallsTest, PackageFunctionsReachTheBoundService) {
  // May be null. Whatever was bound here has to be bound again once the inner scope ends.
  IndexService* const outer = BoundService();
  auto index = std::make_shared<testing::RecordingIndex>();
  {
    BoundIndexService bound(ServiceOptions{.facade = index});
    EXPECT_EQ(BoundService(), &bound.Get());
    EXPECT_EQ(DoSearch(ZelkSearchReq{.Text = "y"}).Code, 0);
    EXPECT_TRUE(DelIndexByGuid("g1").has_value());
    EXPECT_EQ(index->Searches(), (Ids{"y|0|0"}));
    EXPECT_EQ(index->Deleted(), (Ids{"g1"}));
  }
  EXPECT_EQ(BoundService(), outer);
  // The checks below need a process with no service bound; otherwise they would reach the outer
  // one.
  if (outer != nullptr) return;
  EXPECT_EQ(DoSearch(ZelkSearchReq{.Text = "x"}).Code, 3);
  EXPECT_FALSE(SendIndexGuid(IndexGuid{.Guid = "a"}));
  EXPECT_FALSE(DelIndexByGuid("a").has_value());
  EXPECT_FALSE(RebuildIndex().has_value());
  EXPECT_FALSE(IsRebuilding());
  RunBuildIndex();  // returns at once
  // Still only the search made inside the scope, so the later one did not reach the service that
  // is gone.
  EXPECT_EQ(index->Searches(), (Ids{"y|0|0"}));
}

TEST(IndexServiceStopTest, StopReleasesSendersWaitingOnAFullQueue) {
  IndexService svc(ServiceOptions{.queueCapacity = 1, .facade = std::make_shared<testing::RecordingIndex>()});
  ASSERT_TRUE(svc.SendIndexGuid(IndexGuid{.Guid = "a"}));  // nobody receives: the queue is now full
  auto blocked = std::async(std::launch::async, [&] { return svc.SendIndexGuid(IndexGuid{.Guid = "b"}); });
  // With room for one message, the second send must neither succeed nor fail yet; the timeout
  // shows that it is waiting.
  EXPECT_EQ(blocked.wait_for(kQuiet), std::future_status::timeout);
  svc.Stop();
  // Without a wake-up from Stop this get would never return. The waiting message is dropped, hence
  // false.
  EXPECT_FALSE(blocked.get());
  svc.RunBuildIndex();  // returns at once after a stop
}

// Senders on both queues, the builders, the timer, explicit flushes and a
// rebuild all at once; then shutdown. Every message sent before the stop
// reaches the index.
TEST_F(IndexServiceTest, SendersFlushesAndRebuildConcurrency) {
  auto opts = Options();
  opts.queueCapacity = 2;
  opts.builderThreads = 2;
  // Replaces the fixture's batch options as a whole, fake clock included, so the short delay runs
  // out without help from the test. The small queue and batch make senders wait and flushes happen
  // often.
  opts.batch = BatchOptions{.maxBatchSize = 5, .flushDelay = 1ms};
  IndexService svc(opts);
  std::jthread runner([&] { svc.RunBuildIndex(); });

  constexpr int kPersons = 60;
  std::vector<std::jthread> senders;
  senders.emplace_back([&] {
    for (int i = 0; i < kPersons; ++i) {
      // The guids q0 to q59 have no rows, so the rebuild cannot write them and each must be
      // written exactly once.
      ASSERT_TRUE(svc.SendIndexItem(IndexItem{.Person = storage::Person{.Guid = "q" + std::to_string(i), .Name = "n"},
                                              .Type = itemtype::Person}));
    }
  });
  // Two senders with 20 rounds each make 40 messages for every guid in the list.
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        for (const char* g : {"m1", "t1", "v1"})
          ASSERT_TRUE(svc.SendIndexGuid(IndexGuid{.Guid = g, .Type = itemtype::Movie}));
      }
    });
  }
  auto rebuild = std::async(std::launch::async, [&] { return svc.RebuildIndex(); });
  std::jthread flusher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      svc.FlushPendingIndexes();
      std::this_thread::sleep_for(1ms);
    }
  });
  // Destroying the threads joins them, so every send has been accepted before WaitIdle is asked
  // about them.
  senders.clear();
  EXPECT_TRUE(rebuild.get().has_value());
  flusher.request_stop();
  flusher.join();
  ASSERT_TRUE(svc.WaitIdle(10s));
  // Comes after WaitIdle because a stop drops messages still queued. The flush after it is needed
  // too, since Stop leaves built documents in the batch.
  svc.Stop();
  runner.join();
  svc.FlushPendingIndexes();

  // A multiset keeps repeats, so a lost document and one written twice both show up as a wrong
  // count.
  std::multiset<std::string> ids;
  for (const auto& id : index_->WrittenIds()) ids.insert(id);
  for (int i = 0; i < kPersons; ++i) EXPECT_EQ(ids.count("q" + std::to_string(i)), 1u);
  for (const char* g : {"m1", "t1", "v1"}) EXPECT_EQ(ids.count(g), 40u + 1u) << g;  // 40 sent + 1 rebuild
  // Nobody announced p1, so its single document comes from the rebuild.
  EXPECT_EQ(ids.count("p1"), 1u);
}

}  // namespace
}  // namespace zelk::search
