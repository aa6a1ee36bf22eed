/*
 * Turns the credits of a title into item-to-person links, creating a person the first time an id
 * and language meet. GetItemPersonFromDetail makes a work list of the usable credits and lets
 * several runners share it; HandleCredit then finds the stored row or has Build ask the service,
 * store the row and send it to the index. ByTmdbId makes the same detail request, but hands the
 * person back unsaved. Callers without a builder of their own go through ItemPeople, which uses
 * whichever builder is bound at that moment. The links are only returned, so storing them is left
 * to the caller.
 */
#include "internal/service/person/person.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <semaphore>
#include <utility>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/syncx/wait_group.h"
#include "infra/textx/textx.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/common/image.h"
#include "internal/common/item_record.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/service/search/search.h"
#include "internal/util/text.h"

namespace zelk::person {
namespace {

const zlog::Entry& Log() {
  static const zlog::Entry log = zlog::Entry().WithField("module", "personBuilder");
  return log;
}

// One credit reduced to what the person and its link need.
struct Credit {
  std::string id;
  std::string name;
  std::string originalName;
  std::int64_t gender = 0;
  storage::ItemPerson link;  // PersonGuid filled once the person is known
};

// Queues the download of a service photo path for `guid`; answers its hashed
// store path, empty when there is none or when it would leave its folder.
std::string QueuePhoto(const clouditem::OptText& profilePath, const std::string& guid) {
  return profilePath ? common::ScrapImagePath(*profilePath, guid) : std::string();
}

}  // namespace

struct Builder::Impl {
  // The initializer of permits reads the member options, not the moved-from argument, so options
  // has to stay declared before permits.
  explicit Impl(Options o)
      : options(std::move(o)),
        permits(static_cast<std::ptrdiff_t>(options.detailPermits ? options.detailPermits : kDetailPermits)) {
    // A zero left here would make the helper count in GetItemPersonFromDetail wrap around, as that
    // computes min(parallelism, credits) - 1 unsigned.
    if (options.creditParallelism == 0) options.creditParallelism = kCreditParallelism;
    if (!options.sendIndex) {
      // A closed queue costs only the index entry: the person is already stored when this runs,
      // and Build still reports success.
      options.sendIndex = [](search::IndexItem msg) {
        if (!search::SendIndexItem(std::move(msg))) Log().Warn("index queue closed, person not indexed");
      };
    }
  }

  // The service's details of a person, asked under one of the permits; the
  // caller logs a failed exchange.
  Expected<clouditem::CloudScrapData> Detail(const std::string& sourceId, const std::string& source,
                                             const std::string& lan) {
    // Blocks while all permits are taken. The guard below gives the permit back on every way out,
    // an exception included; a lost permit would shrink the limit for the rest of the builder's
    // life.
    permits.acquire();
    struct Release {
      std::counting_semaphore<>& permits;
      ~Release() { permits.release(); }
    } release{permits};
    return clouditem::RequestPersonDetail({.SourceId = sourceId, .Language = lan, .Source = source});
  }

  void HandleCredit(Builder& self, Credit& c, const std::string& lan, std::mutex& mu,
                    std::vector<storage::ItemPerson>& out) {
    // Held over look-up, detail request and insert. When one new person is credited as both
    // Director and Writer, the second credit waits here and then finds the row the first one made.
    // The permit is taken inside this lock and released before Detail returns, so the two are
    // acquired in one order only.
    auto lock = keylock::LockNamed("person_builder_" + c.id + "_" + lan);
    std::string guid;
    if (auto found = storage::GetPersonByZelkIdAndLan(c.id, lan)) {
      guid = found->Guid;
    } else {
      const auto now = clock::NowMillis();
      storage::Person p{.Guid = util::GenerateGuid(),
                        .ZelkId = c.id,
                        .Lan = lan,
                        .Name = c.name,
                        .OriginalName = c.originalName,
                        .Gender = c.gender,
                        .CreateTime = now,
                        .UpdateTime = now};
      // Build fills in p but keeps its Guid, so the link below can use it. On failure nothing is
      // appended and the other credits go on.
      if (auto s = self.Build(p); !s) {
        Log().Error("build person failed, err: {}", s.error().Text());
        return;
      }
      guid = p.Guid;
    }
    c.link.PersonGuid = guid;
    // Taken only for the append; holding it any earlier would make the runners wait for each
    // other's service requests.
    std::lock_guard g(mu);
    out.push_back(c.link);
  }

  Options options;
  std::counting_semaphore<> permits;
};

Builder::Builder(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Builder::~Builder() = default;

namespace {
// Set and cleared by a Binding, never an owner.
syncx::Bound<Builder> livePersons;
}  // namespace

Builder* Bound() {
  return livePersons.Get();
}

Binding Bind(Builder& builder) {
  return Binding(livePersons, builder);
}

std::vector<storage::ItemPerson> ItemPeople(const std::string& itemGuid, const std::string& lan,
                                            const clouditem::MovieCredits* credits) {
  // Having no builder is worth a warning only if there were credits to lose; a null list gives an
  // empty result either way.
  Builder* builder = Bound();
  if (builder == nullptr) {
    if (credits != nullptr) Log().Warn("no person builder, item {} stored without its people", itemGuid);
    return {};
  }
  return builder->GetItemPersonFromDetail(itemGuid, lan, credits);
}

std::vector<storage::ItemPerson> Builder::GetItemPersonFromDetail(const std::string& itemGuid, const std::string& lan,
                                                                  const clouditem::MovieCredits* credits) {
  if (!credits) return {};
  std::vector<Credit> work;
  work.reserve(credits->cast.size() + credits->crew.size());
  auto add = [&](const std::string& id, const std::string& name, const std::string& originalName, std::int64_t gender,
                 storage::ItemPerson link) {
    // A credit without a person id would be taken for whichever stored
    // person has no zelk id (people made from NFO files).
    if (id.empty()) {
      Log().Warn("credit of {} on item {} has no person id, skipped", name, itemGuid);
      return;
    }
    work.push_back({id, name, originalName, gender, std::move(link)});
  };
  for (const auto& k : credits->cast)
    add(k.id, k.name, k.original_name, k.gender,
        {.ItemGuid = itemGuid, .Role = k.character, .Job = "Actor", .Order = k.order});
  for (const auto& k : credits->crew)
    add(k.id, k.name, k.original_name, k.gender, {.ItemGuid = itemGuid, .Job = k.job, .Order = k.order});
  if (work.empty()) return {};

  // A few runners take the credits in turn; the caller is one of them, so
  // the call progresses even when no pool thread can start.
  std::mutex mu;
  std::vector<storage::ItemPerson> out;  // guarded by mu
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    // Each fetch-and-increment hands out an index once, so no two runners share a credit. With 5
    // credits and 2 runners, indexes 0 to 4 are handled, and each runner stops on drawing 5 or
    // more.
    for (std::size_t i = next++; i < work.size(); i = next++) {
      workerpool::RunGuarded("personBuilder", [&] { impl_->HandleCredit(*this, work[i], lan, mu, out); });
    }
  };
  // The caller counts as one runner: a limit of 3 with 40 credits gives 2 helpers, a single credit
  // gives none. The early return on an empty list keeps the subtraction from going below zero.
  const std::size_t helpers = std::min(impl_->options.creditParallelism, work.size()) - 1;
  syncx::WaitGroup wg;
  for (std::size_t h = 0; h < helpers; ++h) {
    // Counted before the submit, so that Wait cannot miss a helper; a refused submit is counted
    // off again at once.
    wg.Add();
    if (!workerpool::WorkerPool().Submit([&] {
          run();
          wg.Done();
        }))
      wg.Done();
  }
  run();
  // The helpers use work, next, mu and out by reference, so this frame must outlive them, even
  // when the caller's own run has found no more credits.
  wg.Wait();
  return out;
}

Status Builder::Build(storage::Person& p) {
  auto detail = impl_->Detail(p.ZelkId, "zelk_id", p.Lan);
  if (!detail) Log().Error("scrap person detail {} {} error : {}", p.ZelkId, p.Lan, detail.error().Text());

  // OriginalName and Gender are not touched here: they stay as the credit gave them even when the
  // service answers.
  if (detail && detail->person) {
    const auto& d = *detail->person;
    p.ImdbId = d.imdb_id;
    // The credit already names the person; an empty name from the service
    // would leave a nameless row that nobody can find.
    if (!d.name.empty()) p.Name = d.name;
    p.TmdbId = d.id;
    p.Biography = d.biography;
    p.AlsoKnowAs = textx::Join(d.also_known_as, ",");
    if (d.known_for_department) p.KnowForDepartment = *d.known_for_department;
    p.ProfilePath = QueuePhoto(d.profile_path, p.Guid);
  } else {
    Log().Warn("person detail of {} ({}) has no person, stored from the credit", p.Name, p.ZelkId);
  }
  // Checked apart from the person, since an answer may carry cleanData without one.
  if (detail && detail->cleanData) p.Pinyin = common::GetPinYinString(detail->cleanData->pinYin);

  // Stored before it is indexed, so that a refused insert never leaves a search entry for a person
  // without a row.
  if (auto s = storage::CreatePerson(p); !s) {
    Log().Error("create person failed, err: {}", s.error().Text());
    return s;
  }
  impl_->options.sendIndex({.Person = p, .Type = itemtype::Person, .Lan = p.Lan});
  return {};
}

std::optional<storage::Person> Builder::ByTmdbId(std::int64_t tmdbId, const std::string& lan) {
  // Zero means no id, so it is answered without spending a request or a permit.
  if (tmdbId == 0) return std::nullopt;
  auto detail = impl_->Detail(std::to_string(tmdbId), "tmdb_id", lan);
  if (!detail) {
    Log().Error("scrap person detail by tmdbId {} error : {}", tmdbId, detail.error().Text());
    return std::nullopt;
  }
  if (!detail->person) return std::nullopt;
  const auto& d = *detail->person;

  // The photo belongs to no item yet.
  const std::string hashPath = QueuePhoto(d.profile_path, util::GenerateGuid());
  const auto now = clock::NowMillis();
  // Unlike in Build there is no credit to fall back on: name and gender come from the service as
  // they are, and ZelkId stays empty when the answer has no cleanData.
  storage::Person p{.Guid = util::GenerateGuid(),
                    .ZelkId = detail->cleanData ? detail->cleanData->zelkId : std::string(),
                    .ImdbId = d.imdb_id,
                    .TmdbId = d.id,
                    .Lan = lan,
                    .Name = d.name,
                    .AlsoKnowAs = textx::Join(d.also_known_as, ","),
                    .Biography = d.biography,
                    .KnowForDepartment = d.known_for_department.value_or(""),
                    .ProfilePath = hashPath,
                    .Gender = d.gender,
                    .CreateTime = now,
                    .UpdateTime = now};
  if (detail->cleanData) p.Pinyin = common::GetPinYinString(detail->cleanData->pinYin);
  return p;
}

}  // namespace zelk::person
