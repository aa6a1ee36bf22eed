// Re-identification of an item as an episode. Everything one call writes
// (the item's new row, a show and season built for it with their links,
// tags and people, the file's stream tags, or the fold into an equal episode)
// is one transaction; the show and season locks of the building road are
// held from their lookup to that commit, so a scan building the same show at
// the same time never makes a second one.
#include <vector>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/common/built_commit.h"
#include "internal/common/item_record.h"
#include "internal/common/item_tag.h"
#include "internal/service/episode/episode.h"
#include "internal/service/episode/mapping.h"
#include "internal/service/episode/tv.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/search/search.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/item_rewrite.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace zelk::episode {

namespace {

const std::vector<storage::ItemTag>& StreamTags(const model::ItemScrapParams& params) {
  static const std::vector<storage::ItemTag> none;
  return params.StreamTagList ? *params.StreamTagList : none;
}
const std::vector<storage::MediaStream>& Streams(const model::ItemScrapParams& params) {
  static const std::vector<storage::MediaStream> none;
  return params.StreamList ? *params.StreamList : none;
}

void Append(std::vector<storage::ItemTag>& to, std::vector<storage::ItemTag> more) {
  for (auto& t : more) to.push_back(std::move(t));
}

// The stream tags the re-identified item itself gets: every one of them when
// its tags are cleared in the same transaction, else those it lacks.
std::vector<storage::ItemTag> ReidentifiedItemStreamTags(const model::ItemScrapParams& params) {
  if (!params.ClearTagsAndPeople) return common::GetMergeTagList(params.ItemGuid, StreamTags(params));
  storage::TagSet seen;
  std::vector<storage::ItemTag> out;
  for (const auto& t : StreamTags(params)) {
    if (seen.insert(storage::TagSetText(t)).second) out.push_back({params.ItemGuid, t.Tag, t.Type});
  }
  return out;
}

// A rescrape's clean slate (see ItemScrapParams) joins the rewrite.
void TakeCleanSlate(const model::ItemScrapParams& params, storage::RewriteParts& parts) {
  if (params.ClearTagsAndPeople) parts.clearTagsAndPeople.push_back(params.ItemGuid);
  parts.dropStreams = params.DropStreams;
}

// The row a rescrape starts the item from: its guid and creation time only,
// fetch status 3, so that no column of its former identity (a film's
// backdrops, a video's path, an episode's numbers) outlives the rebuild.
void StartFromBareRow(const std::string& guid, storage::RewriteParts& parts) {
  const std::int64_t now = clock::NowMillis();
  parts.replace = storage::Item{.Guid = guid, .FetchStatus = 3, .CreateTime = now, .UpdateTime = now};
  parts.keepCreateTime = true;
}

// What a re-identification collects from its show and season.
struct Parents {
  std::optional<storage::Item> show{};
  bool showScraped = false;  // the show came from the service: its document is rebuilt after the commit
  std::optional<storage::Item> season{};
  TVScrapResult tv{};             // holds the show lock until the commit is done
  SeasonScrapResult seasonRes{};  // holds the season lock likewise
  storage::RewriteParts parts{};

  void TakeTv(TVScrapResult r) {
    show = r.Item;
    showScraped = true;
    for (auto& i : r.Items) parts.inserts.items.push_back(std::move(i));
    for (auto& a : r.ItemAncestors) parts.inserts.ancestors.push_back(std::move(a));
    for (auto& t : r.ItemTags) parts.inserts.tags.push_back(std::move(t));
    tv = std::move(r);
  }
  void TakeSeason(SeasonScrapResult r) {
    season = r.Item;
    for (auto& i : r.Items) parts.inserts.items.push_back(std::move(i));
    for (auto& a : r.ItemAncestors) parts.inserts.ancestors.push_back(std::move(a));
    for (auto& p : r.itemPersons) parts.inserts.itemPersons.push_back(std::move(p));
    seasonRes = std::move(r);
  }
  // The library's season of the show's zelk id and number, or the one the
  // service gives.
  void FindOrScrapSeason(std::int64_t seasonNumber, const model::ItemScrapParams& params) {
    if (auto found = storage::GetItemByZelkIdAndSeasonNumber(show->ZelkId, seasonNumber, itemtype::Season, params.Lan,
                                                             params.AncestorGuid)) {
      season = storage::GetItem(found->Guid);
      return;
    }
    EpisodeLog().Debug("try find merge season: {}, {}, {}, {}, {}", show->ZelkId, seasonNumber, itemtype::Season.Name(),
                       params.Lan, params.AncestorGuid);
    TakeSeason(ScrapTVSeason(show->ZelkId, "zelk_id", *show, seasonNumber, params.Lan, params.AncestorGuid));
    EpisodeLog().Debug("ready to create new season, season {}", season ? season->Guid : std::string("<none>"));
  }
};

// After a successful commit: the show's creation time and search document.
void AfterCommit(const Parents& p, const std::string& lan) {
  if (!p.show) return;
  renewTv(p.show->Guid);
  if (p.showScraped) rebuildTVIndex(p.show->Guid, lan);
}

}  // namespace

bool MergeEpisode(const std::optional<storage::Item>& existing, model::ItemScrapParams& params) {
  if (!existing || existing->Guid == params.ItemGuid) return false;
  EpisodeLog().Debug("old item {}", existing->Guid);
  EpisodeLog().Debug("merge episode item with {}", existing->Guid);
  const auto& streamTags = StreamTags(params);

  storage::RewriteParts parts{
      .fold = storage::ItemMergeRows{.SourceGuid = params.ItemGuid, .MediaTargetGuid = existing->Guid}};
  // The item's own tags and people go with it; its dropped streams go too.
  parts.dropStreams = params.DropStreams;
  std::optional<storage::Item> season;
  if (!existing->ParentGuid.empty()) {
    storage::SqlLimitReq columns{.Columns = {"guid", "parent_guid"}};
    season = storage::GetItemColumns(existing->ParentGuid, &columns);
  }
  // The existing episode gains the file's stream tags it lacks; with a
  // season, so do the season and the show, and the show takes the removed
  // item's creation time when that is later.
  parts.inserts.tags = common::GetMergeTagList(existing->Guid, streamTags);
  if (!season) {
    EpisodeLog().Debug("merge episode without old season");
  } else {
    EpisodeLog().Debug("merge item with season {}", season->Guid);
    Append(parts.inserts.tags, common::GetMergeTagList(season->Guid, streamTags));
    if (!season->ParentGuid.empty()) {
      Append(parts.inserts.tags, common::GetMergeTagList(season->ParentGuid, streamTags));
      parts.fold->TagTargetGuid = season->ParentGuid;
    }
  }
  const std::string removed = params.ItemGuid;
  if (auto r = storage::CommitRewrite(std::move(parts)); !r) {
    EpisodeLog().Error("merge episode {} into {} error : {}", removed, existing->Guid, r.error().Text());
    return true;
  }
  params.ItemGuid = existing->Guid;
  // The removed item may have had a document of its own (a video before).
  (void)search::DelIndexByGuid(removed);
  return true;
}

void SaveItemToEpisode(const cloud::ScrapResult& result, model::ItemScrapParams& params, bool rescrape) {
  EpisodeLog().Info("save item to episode {}", params.ItemGuid);
  if (!result.CleanData || !result.Episode) {
    EpisodeLog().Error("save item to episode {}: no identification or episode", params.ItemGuid);
    return;
  }
  const clouditem::CleanData& id = *result.CleanData;
  storage::Item item = EpisodeItem(*result.Episode, id, params.ItemGuid, params.Lan, params.Filename);

  if (!item.ZelkId.empty() && item.EpisodeNumber != -1) {
    EpisodeLog().Info("try find merge episode: {}, {}, {}, {}, {}, {}", item.ZelkId, item.SeasonNumber,
                      item.EpisodeNumber, itemtype::Episode.Name(), params.Lan, params.AncestorGuid);
    auto existing = storage::GetItemByZelkIdAndSeasonEpisodeNumber(item.ZelkId, item.SeasonNumber, item.EpisodeNumber,
                                                                   itemtype::Episode, params.Lan, params.AncestorGuid);
    if (MergeEpisode(existing, params)) return;
  }

  const auto& streamTags = StreamTags(params);
  Parents p;
  if (!id.zelkId.empty()) {
    if (auto found = storage::GetItemByZelkId(id.zelkId, itemtype::TV, params.Lan, params.AncestorGuid)) {
      EpisodeLog().Debug("get tv from cache {}", found->Guid);
      p.show = storage::GetItem(found->Guid);
    } else {
      p.TakeTv(ScrapTV(id.zelkId, "zelk_id", params.Lan, params.AncestorGuid));
    }
  }
  if (p.show) {
    p.FindOrScrapSeason(item.SeasonNumber, params);
    if (p.season) {
      item.ParentGuid = p.season->Guid;
      Append(p.parts.inserts.tags, common::GetMergeTagList(p.season->Guid, streamTags));
    } else {
      EpisodeLog().Error("scrap result miss: episode {} season item, seasonNumber {}", item.Title, item.SeasonNumber);
    }
  }
  const std::int64_t now = clock::NowMillis();
  if (!rescrape) p.parts.inserts.ancestors.push_back(LibraryLink(params.ItemGuid, params.AncestorGuid, now));
  EpisodeLog().Debug("update episode data : {}", item.Guid);
  if (p.show) {
    EpisodeLog().Debug("send build index - tv {}", p.show->Title);
    Append(p.parts.inserts.tags, common::GetMergeTagList(p.show->Guid, streamTags));
  }
  Append(p.parts.inserts.tags, ReidentifiedItemStreamTags(params));
  Append(p.parts.inserts.tags, common::GetDecadeTag(params.ItemGuid, item.AirDate));

  const bool hasStill = !item.StillPath.empty();
  TakeCleanSlate(params, p.parts);
  if (rescrape) {
    // The episode's fields are written on a bare row, in one transaction:
    // its numbers of 0 (a special) included, the former creation time kept.
    StartFromBareRow(params.ItemGuid, p.parts);
    item.CreateTime = 0;
  }
  p.parts.update = item;
  if (auto r = common::CommitBuilt(std::move(p.parts)); !r) {
    EpisodeLog().Error("^^^^^^^^^^^^^^^^^^^^^^^^^^commit error : {}", r.error().Text());
    return;
  }
  AfterCommit(p, params.Lan);
  if (!hasStill) model::Thumbs()->GenerateVideoThumb(item, params);
  if (rescrape) {
    if (params.MediaDB.AutoScrapSubtitle == 1 && !params.MediaDB.SubtitleLan.empty())
      model::Subtitles()->RescrapItemSubtitle(item, Streams(params), params.MediaDB.SubtitleLan);
  } else {
    model::Subtitles()->CheckRemoteSubtitle(params.MediaGuid, Streams(params), params.MediaDB.AutoScrapSubtitle,
                                            params.MediaDB.SubtitleLan);
  }
}

void SaveItemToUnknownEpisode(const std::string& sourceId, const std::string& source, std::int64_t seasonNumber,
                              std::int64_t episodeNumber, model::ItemScrapParams& params) {
  EpisodeLog().Info("save item to unknown episode {}", params.ItemGuid);
  if (!sourceId.empty() && !source.empty() && seasonNumber >= 0 && episodeNumber > 0) {
    EpisodeLog().Info("try find merge episode: {}, {}, {}, {}, {}, {}", sourceId, seasonNumber, episodeNumber,
                      itemtype::Episode.Name(), params.Lan, params.AncestorGuid);
    std::optional<storage::Item> existing;
    if (source == "zelk_id") {
      existing = storage::GetItemByZelkIdAndSeasonEpisodeNumber(sourceId, seasonNumber, episodeNumber,
                                                                itemtype::Episode, params.Lan, params.AncestorGuid);
    } else if (source == "imdb_id") {
      existing = storage::GetItemByImdbIdAndSeasonEpisodeNumber(sourceId, seasonNumber, episodeNumber,
                                                                itemtype::Episode, params.Lan, params.AncestorGuid);
    } else if (source == "tmdb_id") {
      existing = storage::GetItemByTmdbIdAndSeasonEpisodeNumber(sourceId, seasonNumber, episodeNumber,
                                                                itemtype::Episode, params.Lan, params.AncestorGuid);
    }
    if (MergeEpisode(existing, params)) return;
  }

  const std::int64_t now = clock::NowMillis();
  storage::Item bare{.Guid = params.ItemGuid,
                     .Type = itemtype::Episode,
                     .Lan = params.Lan,
                     .SeasonNumber = seasonNumber,
                     .EpisodeNumber = episodeNumber,
                     .Path = params.Path,
                     .FetchStatus = 3,
                     .Filename = params.Filename,
                     .CreateTime = now,
                     .UpdateTime = now};
  const auto& streamTags = StreamTags(params);
  Parents p;
  if (auto found = storage::GetItemBySourceId(sourceId, source, params.Lan, params.AncestorGuid, itemtype::TV)) {
    p.show = storage::GetItem(found->Guid);
  } else {
    EpisodeLog().Debug("TV Show from source id is nil....");
    p.TakeTv(ScrapTV(sourceId, source, params.Lan, params.AncestorGuid));
  }
  if (p.show) {
    bare.ZelkId = p.show->ZelkId;
    bare.ImdbId = p.show->ImdbId;
    bare.TmdbId = p.show->TmdbId;
    p.FindOrScrapSeason(seasonNumber, params);
    if (p.season) {
      bare.ParentGuid = p.season->Guid;
      bare.SeasonNumber = p.season->SeasonNumber;
      Append(p.parts.inserts.tags, common::GetMergeTagList(p.season->Guid, streamTags));
    }
    Append(p.parts.inserts.tags, common::GetMergeTagList(p.show->Guid, streamTags));
    EpisodeLog().Debug("send build index - tv {}", p.show->Title);

    const std::string path = params.Path.empty() ? params.Dir + "/" + params.Filename : params.Path;
    if (p.parts.inserts.ancestors.empty() && !storage::GetItemMediaByPath(path, params.AncestorGuid))
      p.parts.inserts.ancestors.push_back(LibraryLink(params.ItemGuid, params.AncestorGuid, now));
    Append(p.parts.inserts.tags, ReidentifiedItemStreamTags(params));
    EpisodeLog().Debug("update unknow episode item {}", bare.Guid);
  }
  // Without a show the bare episode is all that is stored.
  TakeCleanSlate(params, p.parts);
  p.parts.replace = bare;
  p.parts.keepCreateTime = true;
  if (auto r = common::CommitBuilt(std::move(p.parts)); !r) {
    EpisodeLog().Error("^^^^^^^^^^^^^^^^^^^^^^^^^^commit error : {}", r.error().Text());
    return;
  }
  // The item's former document (a video, say) no longer matches it.
  (void)search::DelIndexByGuid(params.ItemGuid);
  model::Thumbs()->GenerateVideoThumb(bare, params);
  if (!p.show) return;
  AfterCommit(p, params.Lan);
  model::Subtitles()->RescrapItemSubtitle(bare, Streams(params), params.MediaDB.SubtitleLan);
}

}  // namespace zelk::episode
