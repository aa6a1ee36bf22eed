// People of the catalogue: turns the metadata service's cast and crew credits
// into stored people (one row per person and language, created on first
// sight with the service's details) and into the item-to-person links that
// the movie and show builders store with their items; and makes an unsaved
// person from a public movie-database id for the NFO actors of loose videos.
//
// Each new person is sent to the search index and its photo is queued on the
// image download queue. An existing person is never changed here: a later
// credit only adds a link.
//
// Thread safety: every member is thread-safe. The named lock
// "person_builder_<service id>_<language>" makes the look-up and creation of
// one person a single step across all builders of the process; at most
// `detailPermits` person-detail requests are in flight per Builder (the
// process has one, owned by the service layer and reached through Bound()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/storage/person.h"

namespace zelk::search {
struct IndexItem;
}

namespace zelk::person {

inline constexpr std::size_t kDetailPermits = 100;
// Credits of one call handled at once: a title with hundreds of credits must
// not become hundreds of threads, and the lookups are short.
inline constexpr std::size_t kCreditParallelism = 8;

class Builder {
 public:
  struct Options {
    std::size_t detailPermits = kDetailPermits;          // 0: kDetailPermits
    std::size_t creditParallelism = kCreditParallelism;  // 0: kCreditParallelism
    // Where new people go; empty: the process's index queue (the send waits
    // while the queue is full). Photos go on the image queue.
    std::function<void(search::IndexItem)> sendIndex{};
  };

  explicit Builder(Options options);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The links of the item `itemGuid` to the people of `credits` in language
  // `lan`, creating the people not yet stored. One link per credit, in the
  // order the credits finished (cast links have job "Actor" and the
  // character as role, crew links the job and no role); a credit whose
  // person could not be stored gives no link. Returns when every credit has
  // been handled; no credits give an empty list.
  std::vector<storage::ItemPerson> GetItemPersonFromDetail(const std::string& itemGuid, const std::string& lan,
                                                           const clouditem::MovieCredits* credits);

  // Completes the new person (zelk id and language set) from the service's
  // person details, stores it and sends it to the index. Without details (a
  // failed request, an answer without a person) the credit's values are
  // stored. Returns the storage error.
  Status Build(storage::Person& person);

  // A new, unsaved person from the service's details of the public
  // movie-database id `tmdbId` in language `lan`, its photo queued; none for
  // id 0, on a failed request and when the answer has no person.
  std::optional<storage::Person> ByTmdbId(std::int64_t tmdbId, const std::string& lan);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The builder that the owner of the service layer bound, which the title
// builders' free functions reach; null when none is (they then store their
// items without people links).
Builder* Bound();

// The bound builder's GetItemPersonFromDetail; no links when none is bound.
std::vector<storage::ItemPerson> ItemPeople(const std::string& itemGuid, const std::string& lan,
                                            const clouditem::MovieCredits* credits);

// Makes `builder` the one Bound() answers for the binding's lifetime; the
// owner keeps the binding beside the builder and drops it first. Nests
// (syncx::Bound).
using Binding = syncx::Bound<Builder>::Binding;
[[nodiscard]] Binding Bind(Builder& builder);

}  // namespace zelk::person
