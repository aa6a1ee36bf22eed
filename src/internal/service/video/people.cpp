#include <map>

#include "infra/clock/clock.h"
#include "internal/common/image.h"
#include "internal/common/item_record.h"
#include "internal/service/person/person.h"
#include "internal/service/video/video.h"
#include "internal/storage/person.h"
#include "internal/util/storepath.h"
#include "internal/util/text.h"

namespace zelk::video {

std::pair<std::vector<storage::Person>, std::vector<storage::ItemPerson>> Builder::PersonsAndLinks(
    const std::string& itemGuid, const std::string& lan, const std::vector<nfo::Actor>& actors) {
  // Without a person builder an actor with a public id is kept as a local
  // person by name.
  person::Builder* builder = options_.persons ? options_.persons : person::Bound();
  std::vector<storage::Person> made;
  std::vector<storage::ItemPerson> links;
  // People this call made, by public id or local name: an actor listed twice
  // must not become two people of one commit.
  std::map<std::string, std::string> madeGuids;

  auto byTmdbId = [&](const nfo::Actor& actor) -> std::string {
    const std::string key = "tmdb:" + std::to_string(actor.Tmdbid);
    if (auto it = madeGuids.find(key); it != madeGuids.end()) return it->second;
    if (auto stored = storage::GetPersonByTmdbId(actor.Tmdbid, lan)) return stored->Guid;
    if (builder == nullptr) return {};
    auto p = builder->ByTmdbId(actor.Tmdbid, lan);
    if (!p) return {};
    if (p->Name.empty()) p->Name = actor.Name;
    madeGuids[key] = p->Guid;
    made.push_back(std::move(*p));
    return made.back().Guid;
  };

  auto local = [&](const nfo::Actor& actor) -> std::string {
    if (actor.Name.empty()) return {};
    const std::string zelkId = kLocalPersonPrefix + actor.Name;
    if (auto it = madeGuids.find(zelkId); it != madeGuids.end()) return it->second;
    // A stored person keeps its photo: downloading the thumbnail again would
    // only leave a file that no row names.
    if (auto stored = storage::GetPersonByZelkIdAndLan(zelkId, lan)) return stored->Guid;
    const auto now = clock::NowMillis();
    storage::Person p{.Guid = util::GenerateGuid(),
                      .ZelkId = zelkId,
                      .Lan = lan,
                      .Pinyin = common::GetPinYinString(std::map<std::string, std::vector<std::string>>{
                          {actor.Name, {util::GetSortTitle(actor.Name)}}}),
                      .Name = actor.Name,
                      .OriginalName = actor.Name,
                      .CreateTime = now,
                      .UpdateTime = now};
    if (!actor.Thumb.empty()) {
      const std::string photoName = util::GenerateGuid();
      p.ProfilePath = util::GetHashFilePathTheSame(photoName);
      common::QueueImageScrap(
          {.Url = actor.Thumb, .Path = photoName, .Size = "original", .Guid = itemGuid, .HashPath = p.ProfilePath});
    }
    madeGuids[zelkId] = p.Guid;
    made.push_back(std::move(p));
    return made.back().Guid;
  };

  for (const auto& actor : actors) {
    std::string guid;
    if (actor.Tmdbid != 0) guid = byTmdbId(actor);
    if (guid.empty()) guid = local(actor);
    if (guid.empty()) continue;
    links.push_back({.ItemGuid = itemGuid, .PersonGuid = guid, .Role = actor.Role, .Job = "Actor"});
  }
  return {std::move(made), std::move(links)};
}

}  // namespace zelk::video
