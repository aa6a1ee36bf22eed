#include "internal/service/person/person.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/service/person/builder_fixture.h"
#include "internal/storage/person.h"
#include "internal/util/storepath.h"

namespace zelk::person {
namespace {

using clouditem::MovieCredits;
using clouditem::MovieCreditsCast;
using clouditem::MovieCreditsCrew;

// The original name gets a suffix and the gender differs from the one in Crew, so a test can tell
// whether a stored value came from the credit or from the service.
MovieCreditsCast Cast(std::string id, std::string character, std::int64_t order, std::string name = "Credit Name") {
  MovieCreditsCast c;
  c.id = std::move(id);
  c.character = std::move(character);
  c.order = order;
  c.name = name;
  c.original_name = name + " (original)";
  c.gender = 2;
  return c;
}
MovieCreditsCrew Crew(std::string id, std::string job, std::int64_t order, std::string name = "Credit Name") {
  MovieCreditsCrew c;
  c.id = std::move(id);
  c.job = std::move(job);
  // Set although links do not carry it: the first test expects their Department to be empty.
  c.department = "Directing";
  c.order = order;
  c.name = name;
  c.original_name = name + " (original)";
  c.gender = 1;
  return c;
}

// Links sorted, so that tests do not depend on the order credits finished in.
std::vector<storage::ItemPerson> Sorted(std::vector<storage::ItemPerson> links) {
  // Orders by job, then role, then person, so an actor without a role comes before the named
  // roles.
  std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Job, a.Role, a.PersonGuid) < std::tie(b.Job, b.Role, b.PersonGuid);
  });
  return links;
}

class PersonTest : public testing::BuilderTest {
 protected:
  // Passed by reference because the recorder holds a mutex and cannot be copied, and because the
  // tests read this same object afterwards.
  Builder::Options Sinks() { return {.sendIndex = std::ref(indexItems_)}; }
  void StorePerson(const std::string& guid, const std::string& zelkId, const std::string& lan) {
    ASSERT_TRUE(storage::CreatePerson({.Guid = guid, .ZelkId = zelkId, .Lan = lan, .Name = "stored " + zelkId}));
  }
  std::int64_t PersonRows(const std::string& zelkId) {
    return Scalar("SELECT count(*) FROM person WHERE zelk_id = ?", {db::Value(zelkId)});
  }
  Builder builder_{Sinks()};
};

TEST_F(PersonTest, StoredPeopleAreLinkedWithoutAskingTheService) {
  for (const char* id : {"a", "b", "c", "d", "e"}) StorePerson(std::string("g-") + id, id, "en");
  // Shares the service id "a" with g-a but not the language; a look-up that ignored the language
  // could link it to the English item.
  StorePerson("g-other-language", "a", "fr");
  MovieCredits credits{.cast = {Cast("a", "Hero", 0), Cast("b", "Villain", 1), Cast("c", "", 2)},
                       .crew = {Crew("d", "Director", 0), Crew("e", "Writer", 3)}};

  auto links = Sorted(builder_.GetItemPersonFromDetail("item-1", "en", &credits));

  using L = storage::ItemPerson;
  EXPECT_EQ(links.size(), 5u);
  // In the order Sorted gives: all "Actor" links first, and among them g-c, whose role is empty,
  // ahead of "Hero" and "Villain".
  const std::vector<L> want = {
      {.ItemGuid = "item-1", .PersonGuid = "g-c", .Role = "", .Job = "Actor", .Order = 2},
      {.ItemGuid = "item-1", .PersonGuid = "g-a", .Role = "Hero", .Job = "Actor", .Order = 0},
      {.ItemGuid = "item-1", .PersonGuid = "g-b", .Role = "Villain", .Job = "Actor", .Order = 1},
      {.ItemGuid = "item-1", .PersonGuid = "g-d", .Role = "", .Job = "Director", .Order = 0},
      {.ItemGuid = "item-1", .PersonGuid = "g-e", .Role = "", .Job = "Writer", .Order = 3},
  };
  // Bounded by the shorter list, because the size check above does not stop the test when it
  // fails.
  for (std::size_t i = 0; i < std::min(links.size(), want.size()); ++i) {
    EXPECT_EQ(links[i].ItemGuid, want[i].ItemGuid) << i;
    EXPECT_EQ(links[i].PersonGuid, want[i].PersonGuid) << i;
    EXPECT_EQ(links[i].Role, want[i].Role) << i;
    EXPECT_EQ(links[i].Job, want[i].Job) << i;
    EXPECT_EQ(links[i].Order, want[i].Order) << i;
    EXPECT_EQ(links[i].Department, "") << i;
  }
  EXPECT_EQ(RequestsTo("/detail/person"), 0u);
  EXPECT_TRUE(indexItems_.Sent().empty());
  EXPECT_TRUE(builder_.GetItemPersonFromDetail("item-1", "en", nullptr).empty());
}

TEST_F(PersonTest, NewPersonIsBuiltOnceFromTheServiceAndIndexed) {
  // p-2 has no photo; credited twice in the crew it is still one person.
  MovieCredits credits{.cast = {}, .crew = {Crew("p-2", "Director", 0), Crew("p-2", "Writer", 1)}};

  // Both credits may be in work at the same time; the named lock lets one of them build the person
  // while the other waits and finds the row.
  auto links = Sorted(builder_.GetItemPersonFromDetail("item-1", "en", &credits));

  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].Job, "Director");
  EXPECT_EQ(links[1].Job, "Writer");
  EXPECT_EQ(links[0].PersonGuid, links[1].PersonGuid);
  EXPECT_EQ(PersonRows("p-2"), 1);
  EXPECT_EQ(RequestsTo("/detail/person"), 1u);

  auto p = storage::GetPersonDetail(links[0].PersonGuid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Ida Brandt");                      // the service's name
  EXPECT_EQ(p->OriginalName, "Credit Name (original)");  // the credit's
  EXPECT_EQ(p->Gender, 1);                               // the credit's
  EXPECT_EQ(p->TmdbId, 9340);
  EXPECT_EQ(p->KnowForDepartment, "Directing");
  EXPECT_EQ(p->ProfilePath, "");
  EXPECT_EQ(p->Lan, "en");
  EXPECT_GT(p->CreateTime, 0);
  EXPECT_TRUE(TakeImageJobs().empty());

  auto sent = indexItems_.Sent();
  // Two links but one message: only the credit that created the row sends to the index.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, itemtype::Person);
  EXPECT_EQ(sent[0].Lan, "en");
  ASSERT_TRUE(sent[0].Person);
  EXPECT_EQ(sent[0].Person->Guid, p->Guid);

  // The same person in another language is another person.
  auto fr = builder_.GetItemPersonFromDetail("item-2", "fr", &credits);
  // The language is part of the look-up, so the French call finds no row and adds a second one
  // with its own request.
  EXPECT_EQ(PersonRows("p-2"), 2);
  EXPECT_EQ(RequestsTo("/detail/person"), 2u);
}

TEST_F(PersonTest, PhotoIsQueuedUnderItsHashedPath) {
  MovieCredits credits{.cast = {Cast("p-1", "Lead", 0)}, .crew = {}};
  auto links = builder_.GetItemPersonFromDetail("item-1", "en", &credits);
  ASSERT_EQ(links.size(), 1u);

  auto p = storage::GetPersonDetail(links[0].PersonGuid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Rowan Vale");
  EXPECT_EQ(p->AlsoKnowAs, "R. Vale");
  EXPECT_EQ(p->Biography, "An actor.");
  EXPECT_EQ(p->ImdbId, "nm0000206");
  EXPECT_EQ(p->ProfilePath, util::GetHashFilePathTheSame("/pp1.png"));
  // Guards the comparison above, which would also hold if both sides were empty.
  EXPECT_NE(p->ProfilePath, "");
  EXPECT_NE(p->Pinyin.find("rowan vale"), std::string::npos) << p->Pinyin;

  auto jobs = TakeImageJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Path, "/pp1.png");
  EXPECT_EQ(jobs[0].Url, "");
  EXPECT_EQ(jobs[0].Size, "original");
  // In this path the job carries the person's own guid, unlike the job ByTmdbId queues.
  EXPECT_EQ(jobs[0].Guid, p->Guid);
  EXPECT_EQ(jobs[0].HashPath, p->ProfilePath);
}

TEST_F(PersonTest, WithoutUsableDetailsTheCreditIsStored) {
  // The first three cases give Build no person at all. The last gives one, but with an empty name
  // and a photo path that climbs out of its folder, so the two fields are turned down one by one.
  struct Case {
    const char* name;
    nlohmann::json fault;
  } cases[] = {
      {"dropped connection", {{"drop", true}}},
      {"service error", {{"status", 500}}},
      {"no person in the answer", {{"answer", {{"code", 0}, {"data", nlohmann::json::object()}}}}},
      {"person with an empty name",
       {{"answer", {{"code", 0}, {"data", {{"person", {{"id", 77}, {"name", ""}, {"profile_path", "/../../x"}}}}}}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per case, p-new-0 to p-new-3; a repeated id would find the row of the case before
    // and never reach the fault.
    const std::string id = "p-new-" + std::to_string(n++);
    standin_->SetFaults({{"metadata:/detail/person", c.fault}});
    MovieCredits credits{.cast = {Cast(id, "Lead", 0, "Kept Name")}, .crew = {}};
    auto links = builder_.GetItemPersonFromDetail("item-1", "en", &credits);
    ASSERT_EQ(links.size(), 1u) << c.name;
    auto p = storage::GetPersonDetail(links[0].PersonGuid);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->ZelkId, id) << c.name;
    EXPECT_EQ(p->Name, "Kept Name") << c.name;
    EXPECT_EQ(p->OriginalName, "Kept Name (original)") << c.name;
    EXPECT_EQ(p->Gender, 2) << c.name;
    // A photo path that would leave the image folder is not used.
    EXPECT_EQ(p->ProfilePath, "") << c.name;
  }
  EXPECT_TRUE(TakeImageJobs().empty());
  // A failed detail request does not keep a person out of the index: four cases, four messages.
  EXPECT_EQ(indexItems_.Sent().size(), std::size(cases));
}

TEST_F(PersonTest, FailedStoreDropsOnlyThatLink) {
  StorePerson("g-a", "a", "en");
  // Makes the insert of p-2 alone fail inside the database, which reaches the builder as the error
  // of CreatePerson.
  Exec(
      "CREATE TRIGGER refuse_p2 BEFORE INSERT ON person WHEN NEW.zelk_id = 'p-2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  MovieCredits credits{.cast = {Cast("a", "Hero", 0), Cast("p-2", "Sidekick", 1), Cast("p-1", "Lead", 2)},
                       .crew = {Crew("", "Editor", 0)}};

  auto links = Sorted(builder_.GetItemPersonFromDetail("item-1", "en", &credits));

  // Of four credits, "a" is already stored and p-1 is created, while p-2 is refused by the trigger
  // and the editor has no id: two links remain.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].Role, "Hero");
  EXPECT_EQ(links[1].Role, "Lead");
  EXPECT_EQ(PersonRows("p-2"), 0);
  EXPECT_EQ(PersonRows(""), 0);  // a credit without a person id makes nobody
  // The message is for p-1; "a" was not new and p-2 never got a row.
  EXPECT_EQ(indexItems_.Sent().size(), 1u);
}

TEST_F(PersonTest, EveryCreditOfALongListIsHandledOnce) {
  // More credits than runners: each is taken exactly once.
  Builder narrow({.creditParallelism = 3, .sendIndex = std::ref(indexItems_)});
  MovieCredits credits;
  for (int i = 0; i < 40; ++i)
    credits.cast.push_back(Cast("bulk-" + std::to_string(i), "Role " + std::to_string(i), i));

  auto links = narrow.GetItemPersonFromDetail("item-1", "en", &credits);

  ASSERT_EQ(links.size(), 40u);
  // Sets fold duplicates, so 40 links with 40 different roles and people mean that no credit was
  // skipped or taken twice.
  std::set<std::string> roles, people;
  for (const auto& l : links) {
    roles.insert(l.Role);
    people.insert(l.PersonGuid);
  }
  EXPECT_EQ(roles.size(), 40u);
  EXPECT_EQ(people.size(), 40u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM person WHERE zelk_id LIKE 'bulk-%'"), 40);
  EXPECT_EQ(RequestsTo("/detail/person"), 40u);
}

TEST_F(PersonTest, ByTmdbId) {
  // Id 0 must be turned away before the service is asked, hence the request count of zero.
  EXPECT_FALSE(builder_.ByTmdbId(0, "en"));
  EXPECT_EQ(RequestsTo("/detail/person"), 0u);

  auto p = builder_.ByTmdbId(6384, "en");
  ASSERT_TRUE(p);
  // The request named only the public id, so this value has to come from the cleanData of the
  // answer.
  EXPECT_EQ(p->ZelkId, "p-1");
  EXPECT_EQ(p->TmdbId, 6384);
  EXPECT_EQ(p->Name, "Rowan Vale");
  EXPECT_EQ(p->Lan, "en");
  EXPECT_EQ(p->ImdbId, "nm0000206");
  EXPECT_EQ(p->KnowForDepartment, "Acting");
  EXPECT_EQ(p->ProfilePath, util::GetHashFilePathTheSame("/pp1.png"));
  EXPECT_EQ(p->Guid.size(), 32u);
  auto jobs = TakeImageJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].HashPath, p->ProfilePath);
  EXPECT_NE(jobs[0].Guid, p->Guid);  // names no item
  // The latest request is the one ByTmdbId made; it must name its id source, as Build sends the
  // other kind of id through the same route.
  auto body = NewRequests().back()["body"];
  EXPECT_EQ(body["source"], "tmdb_id");
  EXPECT_EQ(body["sourceId"], "6384");

  // Neither stored nor indexed here.
  EXPECT_EQ(PersonRows("p-1"), 0);
  EXPECT_TRUE(indexItems_.Sent().empty());

  // An unknown id and a dropped connection look the same to the caller: no person.
  EXPECT_FALSE(builder_.ByTmdbId(999999, "en"));  // unknown to the service
  standin_->SetFaults({{"metadata:/detail/person", {{"drop", true}}}});
  EXPECT_FALSE(builder_.ByTmdbId(6384, "en"));
}

TEST_F(PersonTest, ConcurrencyOfBuildersMeetingOneNewPerson) {
  // Slow answers widen the window in which the builders meet.
  standin_->SetFaults({{"metadata:/detail/person", {{"delay_s", 0.2}}}});
  MovieCredits credits{.cast = {Cast("p-1", "Lead", 0), Cast("p-2", "Second", 1)},
                       .crew = {Crew("p-1", "Director", 0), Crew("p-2", "Writer", 1)}};
  constexpr int kBuilders = 6;
  // Sized before the threads start, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::vector<storage::ItemPerson>> links(kBuilders);
  {
    // The threads join when this block ends, which is what lets the checks below read links
    // without a lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kBuilders; ++i)
      threads.emplace_back(
          [&, i] { links[i] = builder_.GetItemPersonFromDetail("item-" + std::to_string(i), "en", &credits); });
  }
  EXPECT_EQ(PersonRows("p-1"), 1);
  EXPECT_EQ(PersonRows("p-2"), 1);
  // Had the row been missing, the guid would be empty and the comparisons below would fail rather
  // than crash.
  const std::string p1 = storage::GetPersonByZelkIdAndLan("p-1", "en").value_or(storage::Person{}).Guid;
  for (int i = 0; i < kBuilders; ++i) {
    // Four credits give four links to every caller, whether it created the people or found them.
    ASSERT_EQ(links[i].size(), 4u) << i;
    for (const auto& l : links[i]) {
      EXPECT_EQ(l.ItemGuid, "item-" + std::to_string(i));
      if (l.Role == "Lead" || l.Job == "Director") {
        EXPECT_EQ(l.PersonGuid, p1);
      }
    }
  }
  // Six calls with four credits make 24 look-ups, yet only the first for each of the two people
  // reaches the service and the index.
  EXPECT_EQ(RequestsTo("/detail/person"), 2u);
  EXPECT_EQ(indexItems_.Sent().size(), 2u);
}

}  // namespace
}  // namespace zelk::person
