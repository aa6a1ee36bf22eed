/*
 * Maps catalogue rows to the items the Jellyfin API answers. For a page, JfNeedsOf tells which
 * further reads each row's type calls for, JfReadPage makes them for all rows together, and JfItem
 * picks the builder by type, which looks up its part in the JfPageReads. JfNeedsOf and the
 * builders must agree, because a kind that was not read looks just like one with no rows. The
 * single-item builders read through the same path as a page of one row. buildMdbItem stands apart
 * and needs only the library row and the server id.
 */
#include "internal/jellyfin/svc/item_build.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "infra/clock/clock.h"

#include "infra/zlog/zlog.h"
#include "internal/cache/server/server.h"
#include "internal/jellyfin/svc/genre_table.h"
#include "internal/jellyfin/svc/time.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/item_media_list.h"
#include "internal/storage/person.h"
#include "internal/storage/play_record.h"
#include "internal/storage/search_reads.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace zelk::svc {
namespace {

using itemsResp::Item;

// Stand in for a season's missing title, and go before the title of an episode numbered 0.
constexpr const char* kUnknownSeason = "未知季";
constexpr const char* kUnknownEpisodePrefix = "未知集.";
// The same for each library: buildMdbItem gives all of them this user data key and the preferences
// id below.
constexpr const char* kLibraryUserDataKey = "3011a613-2beb-f2f2-4575-3245b3283f59";
constexpr const char* kLibraryDisplayPreferencesId = "3ce5b65d-e116-d731-65d1-efc4a30ec35c";

// Now as an opaque tag that changes on every call: date, time to the
// nanosecond, zone offset and zone name.
std::string JfNowTag() {
  // One clock reading gives both parts: the quotient by 1'000'000'000 is the whole seconds, the
  // remainder the fraction, padded to nine digits. A remainder of 5 is written as .000000005.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::Default().Now().time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  // Fills the caller's own tm, where gmtime would use a buffer shared between threads. It converts
  // to UTC, which is why the zone in the text can be fixed.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns % 1'000'000'000);
}

std::string JfServerId() {
  // Without a server id the items are still built, with an empty id.
  return server::GetId().value_or("");
}

// The catalogue's runtime is in minutes; without one, the probed length of
// the media file; 0 (the key left out) when neither is known.
std::int64_t JfRunTimeTicks(std::int64_t runtimeMinutes, std::int64_t probedTicks) {
  // 90 minutes give 90 * 60 = 5400 seconds, times kTicksPerSecond. A known catalogue runtime wins
  // even when the file's probed length differs.
  if (runtimeMinutes > 0) return runtimeMinutes * 60 * kTicksPerSecond;
  return probedTicks > 0 ? probedTicks : 0;
}

// Seasons below 1 (specials, unknown) go after every real season.
std::int64_t JfSeasonIndex(std::int64_t seasonNumber) {
  // Season 0 becomes 999 and season -1 becomes 1000, while season 1 and up keep their number.
  return seasonNumber < 1 ? 999 - seasonNumber : seasonNumber;
}

// A whole decimal number; 0 when the text is anything else.
std::int64_t JfAtoi(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: from_chars accepts "12a" as 12 and stops at the letter, which only the
  // end pointer shows. Empty text and a number too large for 64 bits fail by the error code.
  if (ec != std::errc{} || end != s.data() + s.size()) return 0;
  return v;
}

// Credits of an item answered at most; the rest are left out.
constexpr std::int64_t kPeoplePerItem = 100;

// Rows read for a page, grouped by a key without moving them: the rows are
// kept in one list with each key's rows together, in the order they were
// read, and each key finds its run.
template <class R>
class JfGrouped {
 public:
  // The empty group, as left in JfPageReads for a kind that no row needed.
  JfGrouped() = default;
  JfGrouped(std::vector<R> rows, std::string R::*key) : rows_(std::move(rows)) {
    auto byKey = [key](const R& a, const R& b) { return a.*key < b.*key; };
    // Equal keys must be neighbours for the runs below. The sort is skipped when the rows already
    // come that way, and is stable so that each key's rows keep their read order.
    if (!std::is_sorted(rows_.begin(), rows_.end(), byKey)) std::stable_sort(rows_.begin(), rows_.end(), byKey);
    runs_.reserve(rows_.size());
    // Each pass takes one run: keys A, A, B give A the rows 0 to 1 and B the row 2.
    for (std::size_t i = 0; i < rows_.size();) {
      std::size_t end = i + 1;
      while (end < rows_.size() && rows_[end].*key == rows_[i].*key) ++end;
      // Key and span both point into rows_, so the rows must not be changed, added to or reordered
      // from here on.
      runs_.emplace(std::string_view(rows_[i].*key), std::span<const R>(rows_.data() + i, end - i));
      i = end;
    }
  }
  // The keys point into the rows: a copy would point into the original.
  JfGrouped(const JfGrouped&) = delete;
  JfGrouped& operator=(const JfGrouped&) = delete;
  // Moving is fine where copying is not: a moved vector hands over its buffer, so the rows stay at
  // their addresses and the views still hold.
  JfGrouped(JfGrouped&&) = default;
  JfGrouped& operator=(JfGrouped&&) = default;

  // A key without rows gives an empty span, so callers need no separate test. The span is valid
  // only while this group lives.
  std::span<const R> Of(const std::string& key) const {
    auto it = runs_.find(std::string_view(key));
    return it == runs_.end() ? std::span<const R>() : it->second;
  }

 private:
  std::vector<R> rows_;
  std::unordered_map<std::string_view, std::span<const R>> runs_;
};

// What the builders read besides the row, for a whole page of rows at once:
// one read per kind, not one per row.
struct JfPageReads {
  // Streams hang on the media guid, the other kinds on the item guid; looking up with the wrong
  // one of a row's two guids finds nothing.
  JfGrouped<storage::MediaStream> streams;                       // by media guid
  std::unordered_map<std::string, storage::ItemUserPlay> plays;  // by item guid
  JfGrouped<storage::ItemPersonExpand> people;                   // by item guid
  JfGrouped<storage::ItemTag> genres;                            // by item guid
  std::unordered_map<std::string, storage::Item> parents;        // episodes' seasons and their series, by guid
  // Seasons' episodes by season guid; their play records are in `plays`.
  std::unordered_map<std::string, std::vector<std::string>> seasonEpisodes;
};

// One bit each, so that a row's needs combine with | and are tested with &.
enum JfNeeds : unsigned {
  kJfStreams = 1,
  kJfPlay = 2,
  kJfPeople = 4,
  kJfGenres = 8,
  kJfParents = 16,
  kJfSeasonPlays = 32,
};

// The reads each catalogue type's builder makes.
unsigned JfNeedsOf(const storage::ItemItemMedia& row) {
  // Keep this in step with JfItem: a builder that starts to use another kind must have its bit
  // here, or it finds nothing and reports no error. A type not named, such as Directory, needs no
  // further reads.
  const std::string& type = row.Type.Name();
  if (type == "Movie") return kJfStreams | kJfPlay | kJfPeople | kJfGenres;
  if (type == "Video") return kJfStreams | kJfPlay | kJfPeople;
  if (type == "Episode") return kJfStreams | kJfPlay | kJfParents;
  if (type == "TV") return kJfGenres;
  if (type == "Season") return kJfPeople | kJfSeasonPlays;
  return 0;
}

// Several rows of a page can name the same guid, such as episodes of one season; each is asked for
// once. {b, a, b} becomes {a, b}.
std::vector<std::string> JfUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// `needs`, when not 0, replaces what each row's type needs.
JfPageReads JfReadPage(const std::vector<storage::ItemItemMedia>& rows, const std::string& userGuid,
                       unsigned needs = 0) {
  // First the guids are gathered per kind, then each kind is read. The seasons' episodes must be
  // read before the plays, because they add their own guids to `plays`.
  std::vector<std::string> medias, plays, people, genres, seasons, seasonsPlayed;
  for (const auto& row : rows) {
    const unsigned needed = needs != 0 ? needs : JfNeedsOf(row);
    if (needed & kJfStreams) medias.push_back(row.MediaGuid);
    if (needed & kJfPlay) plays.push_back(row.Guid);
    if (needed & kJfPeople) people.push_back(row.Guid);
    if (needed & kJfGenres) genres.push_back(row.Guid);
    if (needed & kJfParents) seasons.push_back(row.ParentGuid);
    if (needed & kJfSeasonPlays) seasonsPlayed.push_back(row.Guid);
  }
  JfPageReads r;
  if (!seasonsPlayed.empty()) {
    // Gives each season an entry even if it has no episodes or their read fails. It must come
    // before the next statement, which moves the list away.
    for (const auto& season : seasonsPlayed) r.seasonEpisodes[season];
    auto episodes = storage::GetChildrenByParentsAndType(JfUnique(std::move(seasonsPlayed)), itemtype::Episode);
    // Not fatal: the seasons are still answered, as if they had no episodes.
    if (!episodes) zlog::Error("read episodes of seasons: {}", episodes.error().Text());
    for (auto& ep : episodes.value_or(std::vector<storage::Item>{})) {
      // Copies the guid, and so has to stay ahead of the line below, which moves it out of the
      // episode.
      if (!userGuid.empty()) plays.push_back(ep.Guid);
      r.seasonEpisodes[ep.ParentGuid].push_back(std::move(ep.Guid));
    }
  }
  if (!medias.empty())
    r.streams = {storage::GetMediaStreamSummariesByMediaGuids(JfUnique(std::move(medias))),
                 &storage::MediaStream::MediaGuid};
  // Without a user there are no plays to read, and the items keep their default user data.
  if (!plays.empty() && !userGuid.empty())
    for (auto& p : storage::GetOfferedUserPlays(userGuid, JfUnique(std::move(plays)))) {
      // The key is copied out before the record is moved, so that it cannot be taken from an
      // emptied one. Should two records name one item, emplace keeps the first.
      auto key = p.ItemGuid;
      r.plays.emplace(std::move(key), std::move(p));
    }
  if (!people.empty())
    r.people = {storage::GetPersonNamesByItemGuids(JfUnique(std::move(people)), kPeoplePerItem),
                &storage::ItemPersonExpand::ItemGuid};
  if (!genres.empty())
    r.genres = {storage::GetTagByItemGuidsAndType(JfUnique(std::move(genres)), tagtype::Genre),
                &storage::ItemTag::ItemGuid};
  // Two steps, since an episode row names only its season: the season rows are read first, and
  // their ParentGuid gives the series. Twenty episodes of one season ask for one season and one
  // series.
  if (!seasons.empty()) {
    std::vector<std::string> series;
    for (auto& season : storage::GetItemListByGuidList(JfUnique(std::move(seasons)))) {
      series.push_back(season.ParentGuid);
      auto key = season.Guid;
      r.parents.emplace(std::move(key), std::move(season));
    }
    for (auto& show : storage::GetItemListByGuidList(JfUnique(std::move(series)))) {
      auto key = show.Guid;
      r.parents.emplace(std::move(key), std::move(show));
    }
  }
  return r;
}

// A page of one row, so that single items and lists are read by the same code.
JfPageReads JfReadOne(const storage::ItemItemMedia& row, const std::string& userGuid, unsigned needs = 0) {
  return JfReadPage(std::vector<storage::ItemItemMedia>{row}, userGuid, needs);
}

// `runTicks` is the probed length of the file, not the catalogue's runtime; when it is 0 no
// percentage is set. A position of 30 s in a file of 120 s gives 25, and one of 150 s is held at
// 100.
itemsResp::UserData JfComputedUserData(const storage::ItemItemMedia& row, const JfPageReads& reads,
                                       std::int64_t runTicks) {
  itemsResp::UserData u;
  // The key prefers the media guid, yet the play is looked up by the item guid, as JfReadPage
  // stored it.
  u.Key = row.MediaGuid.empty() ? row.Guid : row.MediaGuid;
  if (auto found = reads.plays.find(row.Guid); found != reads.plays.end()) {
    const auto* play = &found->second;
    u.Played = play->Watched == 1;
    u.PlaybackPositionTicks = play->Ts * kTicksPerSecond;
    // The record tells that the item was played, not how often, so its presence counts as one.
    u.PlayCount = 1;
    u.LastPlayedDate = FormatTime(play->UpdateTime);
    // The position offered lies before the end of the file its record names,
    // which may be another of the item's files than this one.
    if (runTicks > 0)
      u.PlayedPercentage =
          std::min(100.0, static_cast<double>(u.PlaybackPositionTicks) / static_cast<double>(runTicks) * 100);
  }
  return u;
}

// Whether the picture route can serve the row's picture of that type, read
// from its columns alone: a primary picture is its poster, a backdrop its
// backdrop or else its poster.
bool JfHasPrimary(const storage::Item& row) {
  return !row.Posters.empty();
}
bool JfHasBackdrop(const storage::Item& row) {
  return !row.Backdrops.empty() || !row.Posters.empty();
}

// The tags of the pictures a series, season or episode can be shown with;
// each picture is asked by the item's own guid.
void JfSetPictureTags(const storage::Item& row, Item& it, bool parentTags) {
  // The guid itself serves as the tag, and an empty tag means there is no picture. A row with only
  // a poster gets both tags, since the poster can stand in for the backdrop.
  const std::string& g = row.Guid;
  it.ImageTags.Primary = JfHasPrimary(row) ? g : std::string();
  it.ImageTags.Backdrop = JfHasBackdrop(row) ? g : std::string();
  it.BackdropImageTags.clear();
  if (JfHasBackdrop(row)) it.BackdropImageTags.push_back(g);
  // Seasons and episodes go on and name their own pictures in the parent fields too; films and
  // folders stop here.
  if (!parentTags) return;
  it.SeriesPrimaryImageTag = it.ImageTags.Primary;
  it.ParentBackdropItemId = it.ImageTags.Backdrop;
  it.ParentBackdropImageTags = it.BackdropImageTags;
}

// Members every builder starts from.
Item JfItemBase(const storage::Item& row) {
  // Copies title and sort title from the row, so a builder that replaces them in the row must do
  // so before this call.
  Item it;
  it.Name = row.Title;
  it.DateCreated = FormatTime(row.CreateTime);
  it.SortName = row.SortTitle;
  it.ProviderIds = buildProviderIds(row);
  return it;
}

}  // namespace

std::string CleanOverview(std::string_view overview) {
  static constexpr std::string_view kTrailers[] = {"©", "豆", "瓣"};
  bool trimmed = true;
  // Goes round until a whole pass removes nothing, as the trailers may stand in any order. A text
  // ending in "豆瓣©" loses © and 瓣 in the first pass and 豆 in the second; the third finds nothing
  // and ends the loop.
  while (trimmed) {
    trimmed = false;
    for (auto t : kTrailers) {
      if (overview.ends_with(t)) {
        // Takes off the trailer's full length in bytes, so a character of several bytes is never
        // cut in half.
        overview.remove_suffix(t.size());
        trimmed = true;
      }
    }
  }
  return std::string(overview);
}

// An id the catalogue lacks, empty text or a number below 1, is left out instead of being answered
// empty.
std::vector<std::pair<std::string, std::string>> buildProviderIds(const storage::Item& row) {
  std::vector<std::pair<std::string, std::string>> ids;
  if (!row.ImdbId.empty()) ids.emplace_back("Imdb", row.ImdbId);
  if (row.TmdbId > 0) ids.emplace_back("Tmdb", std::to_string(row.TmdbId));
  return ids;
}

namespace {

// The builders' own forms work on what was read for a whole page; the
// one-item forms of the header read for their item and forward here.
void fillPersonItem(std::span<const storage::ItemPersonExpand> credits, Item& item) {
  // Credits are added to those the item already has. The reserve is an upper limit, because
  // nameless credits are skipped below.
  item.People.reserve(item.People.size() + credits.size());
  for (const auto& p : credits) {
    if (p.Name.empty()) continue;
    itemsResp::Person person;
    person.Id = p.PersonGuid;
    person.Name = p.Name;
    person.Role = p.Role;
    person.Type = p.Job;
    person.PrimaryImageTag = "Person";
    // The hash is filed under the guid of the credited item, not under that of the person.
    person.PrimaryBlurHashes = {{p.ItemGuid, kBlurHashBackdrop}};
    item.People.push_back(std::move(person));
  }
}

// Tags hold genre ids as text. One that is not a whole number is logged and skipped, one the genre
// table does not know is skipped silently, and the others are still added.
void fillGenres(std::span<const storage::ItemTag> tags, Item& item) {
  for (const auto& tag : tags) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(tag.Tag.data(), tag.Tag.data() + tag.Tag.size(), id);
    if (ec != std::errc{} || end != tag.Tag.data() + tag.Tag.size()) {
      zlog::Error("genre {} parse error : {}", tag.Tag, "not a decimal integer");
      continue;
    }
    // Goes through the shared genre table, so this lookup may itself read the table anew when the
    // kept one has expired.
    auto name = GenreName(id);
    if (!name) continue;
    item.Genres.push_back(*name);
    // buildFolderItem hands the item over with this list reset. It is made only once a genre has a
    // name, so a series without any keeps it absent.
    if (!item.GenreItems) item.GenreItems.emplace();
    item.GenreItems->push_back({tag.Tag, *name});
  }
}

}  // namespace

// The list read here lives to the end of the statement, long enough for the span the inner form
// takes of it.
void fillPersonItem(const std::string& itemGuid, Item& item) {
  fillPersonItem(storage::GetPersonByItemGuids({itemGuid}, kPeoplePerItem), item);
}

void fillGenres(const std::string& itemGuid, Item& item) {
  fillGenres(storage::GetTagByItemGuidsAndType({itemGuid}, tagtype::Genre), item);
}

// Unlike a credit, a person found by search is no part of an item, so its own guid serves for the
// backdrop tag, the user data key and the blur hash.
itemsResp::Person PersonSearchForm(const std::string& guid, const std::string& name, const std::string& serverId) {
  itemsResp::Person p;
  p.Id = guid;
  p.Name = name;
  p.ServerId = serverId;
  p.Type = "Person";
  p.ImageTags.Primary = "Person";
  p.LocationType = "FileSystem";
  p.BackdropImageTags = std::vector<std::string>{guid};
  p.UserData.Key = guid;
  p.PrimaryBlurHashes = {{guid, kBlurHashPerson}};
  return p;
}

// The result points into `streams`, which must outlive it. The order is video, audio, embedded
// subtitles, external subtitles, then the rest.
std::vector<const storage::MediaStream*> StreamsInPlayerOrder(std::span<const storage::MediaStream> streams) {
  auto rank = [](const storage::MediaStream& s) {
    if (s.CodecType == "video") return 0;
    if (s.CodecType == "audio") return 1;
    if (s.CodecType == "subtitle") return s.IsExternal == 1 ? 3 : 2;
    return 4;
  };
  std::vector<const storage::MediaStream*> order;
  order.reserve(streams.size());
  for (const auto& s : streams) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [&](const storage::MediaStream* a, const storage::MediaStream* b) {
    const int ra = rank(*a), rb = rank(*b);
    if (ra != rb) return ra < rb;
    // Reached only when both are external subtitles: the one updated last comes first. The other
    // ranks follow the stream index, and ties keep the order they came in.
    if (ra == 3) return a->UpdateTime > b->UpdateTime;
    return a->Index < b->Index;
  });
  return order;
}

namespace {

// Returns the source and the video's length in ticks. Without streams there is no source and the
// length is 0, which callers take as unknown.
std::pair<std::optional<itemsResp::MediaSource>, std::int64_t> JfMediaSource(
    const storage::ItemItemMedia& row, std::span<const storage::MediaStream> streams) {
  if (streams.empty()) return {std::nullopt, 0};
  itemsResp::MediaSource src;
  src.Protocol = "File";
  // The source carries the item guid, whereas the film or episode around it carries the media guid
  // as its Id.
  src.Id = row.Guid;
  src.Path = row.MediaPath;
  src.Type = row.Type.Name();
  src.SupportsProbing = true;
  src.DisplayTitle = row.Title;
  std::int64_t runTicks = 0;
  std::int64_t index = 0;
  for (const auto* stream : StreamsInPlayerOrder(streams)) {
    const storage::MediaStream& s = *stream;
    itemsResp::MediaSourceMediaStream m;
    // Numbers the streams by their place in the player order, not by their stored index. Video 0,
    // embedded subtitle 1 and audio 2 are answered as 0, 2 and 1.
    m.Index = index++;
    m.Codec = s.CodecName;
    m.Language = s.Language;
    m.Width = s.Width;
    m.Height = s.Height;
    m.AspectRatio = s.DisplayAspectRatio;
    m.BitDepth = s.BitDepth;
    m.BitRate = s.Bps;
    m.IsExternal = s.IsExternal == 1;
    m.IsDefault = s.IsDefault == 1;
    m.Profile = s.Profile;
    m.VideoRange = s.ColorRange;
    m.VideoRangeType = s.ColorRangeType;
    m.DisplayTitle = s.Title + " " + s.ResolutionType + " " + s.ColorRangeType;
    m.RefFrames = s.Refs;
    m.PixelFormat = s.PixFmt;
    if (s.CodecType == "video") {
      m.Type = "Video";
      std::string_view rate = s.AvgFrameRate;
      // The suffix has to go before the conversion, which takes whole numbers only: "25 fps" gives
      // 25, where the full text would give 0.
      if (rate.ends_with(" fps")) rate.remove_suffix(4);
      m.AverageFrameRate = JfAtoi(rate);
      m.Level = JfAtoi(s.Level);
      // Container and length are taken from the video stream, so a file without one leaves the
      // container unset and the length 0.
      src.Container = s.ContainerFormat;
      runTicks = s.Duration > 0 ? s.Duration * kTicksPerSecond : 0;  // the last video stream wins
      src.RunTimeTicks = runTicks;
    } else if (s.CodecType == "audio") {
      m.Type = "Audio";
    } else if (s.CodecType == "subtitle") {
      m.Type = "Subtitle";
      m.Path = s.FilePath;
    }
    src.MediaStreams.push_back(std::move(m));
  }
  return {std::move(src), runTicks};
}

// Serves films and videos. The row is taken by value, and the streams, plays and credits must
// already be in `reads`; a row without a guid gives no item.
std::optional<Item> buildBaseItem(storage::ItemItemMedia row, const std::string& parentId, const JfPageReads& reads) {
  if (row.Guid.empty()) return std::nullopt;
  Item it = JfItemBase(row);
  it.Id = row.MediaGuid;
  it.ParentId = parentId;
  it.Type = row.Type.Name();
  it.MediaType = "Video";
  it.VideoType = "VideoFile";
  it.LocationType = "FileSystem";
  it.ForcedSortName = row.SortTitle;
  it.PremiereDate = FormatTimeStr(row.ReleaseDate);
  it.Overview = CleanOverview(row.Overview);
  it.CommunityRating = row.VoteAverage;
  it.Path = row.MediaPath;
  auto [source, runTicks] = JfMediaSource(row, reads.streams.Of(row.MediaGuid));
  // The item's runtime prefers the catalogue, while the played percentage further down is measured
  // against the probed length.
  it.RunTimeTicks = JfRunTimeTicks(row.Runtime, runTicks);
  it.CanDownload = true;
  JfSetPictureTags(row, it, false);
  it.ImageTags.Backdrop.clear();  // films and videos name their backdrop in the list alone
  it.ImageBlurHashes = Item::BlurHashes::ItemForm;
  // Without streams the item is still answered, only with no media source.
  if (source) it.MediaSources.push_back(std::move(*source));
  it.UserData = JfComputedUserData(row, reads, runTicks);
  fillPersonItem(reads.people.Of(row.Guid), it);
  return it;
}

// Shared by series and directories: it answers "Series", and JfItem changes the type and drops the
// pictures for a directory.
Item buildFolderItem(storage::ItemItemMedia row, const std::string& parentId) {
  Item it = JfItemBase(row);
  it.Id = row.Guid;
  it.ParentId = parentId;
  it.Type = "Series";
  it.IsFolder = true;
  it.EmptyListsAsNull = true;
  // Absent rather than empty; fillGenres creates the list when it has a genre to add.
  it.GenreItems.reset();
  it.PremiereDate = FormatTimeStr(row.ReleaseDate);
  it.ProductionYear = FormatYearInt64(row.ReleaseDate);
  it.Overview = CleanOverview(row.Overview);
  it.CommunityRating = row.VoteAverage;
  it.Path = row.MediaPath;
  JfSetPictureTags(row, it, false);
  return it;
}

Item JfSeasonItem(storage::ItemItemMedia row, const JfPageReads& reads) {
  // Changes only this function's copy of the row, and comes before JfItemBase so that the item
  // takes over the new title and sort title.
  if (row.SeasonNumber < 1 && row.Title.empty()) {
    row.Title = kUnknownSeason;
    row.SortTitle = kUnknownSeason;
  }
  Item it = JfItemBase(row);
  const std::string& g = row.Guid;
  it.Id = g;
  it.ServerId = JfServerId();
  it.ParentId = row.ParentGuid;
  it.Type = "Season";
  it.IsFolder = true;
  it.LocationType = "Virtual";
  it.EmptyListsAsNull = true;
  it.PremiereDate = FormatTimeStr(row.ReleaseDate);
  it.ProductionYear = FormatYearInt64(row.ReleaseDate);
  it.ImageBlurHashes = Item::BlurHashes::ItemForm;
  it.UserData.Key = g;
  // Watched when every episode is; the count is of those still to watch.
  std::int64_t unplayed = 0;
  const auto episodes = reads.seasonEpisodes.find(g);
  if (episodes != reads.seasonEpisodes.end()) {
    for (const auto& ep : episodes->second) {
      const auto play = reads.plays.find(ep);
      // An episode without a play record counts as still to watch, the same as one begun but not
      // finished. Of ten episodes with seven watched, three remain and the season is not played.
      if (play == reads.plays.end() || play->second.Watched != 1) ++unplayed;
    }
  }
  // The test for episodes matters: a season without any has nothing left to watch either, but must
  // not show as watched.
  it.UserData.Played = episodes != reads.seasonEpisodes.end() && !episodes->second.empty() && unplayed == 0;
  it.UserData.UnplayedItemCount = unplayed;
  it.SeriesId = row.ParentGuid;
  it.SeriesName = row.Title;
  it.IndexNumber = JfSeasonIndex(row.SeasonNumber);
  it.RecursiveItemCount = 1;
  it.ChildCount = 1;
  JfSetPictureTags(row, it, true);
  it.ParentLogoItemId = g;
  it.ParentLogoImageTag = g;
  fillPersonItem(reads.people.Of(g), it);
  return it;
}

// Needs both the season and its series in `reads.parents`; if either is missing there is no item,
// and a list leaves the episode out.
std::optional<Item> buildEpisodeItem(storage::ItemItemMedia row, const JfPageReads& reads) {
  if (row.Guid.empty()) return std::nullopt;
  const auto season = reads.parents.find(row.ParentGuid);
  if (season == reads.parents.end()) return std::nullopt;
  const auto found = reads.parents.find(season->second.ParentGuid);
  if (found == reads.parents.end()) return std::nullopt;
  const storage::Item* series = &found->second;
  // Number 0 means the episode is not known: "Pilot" is answered as episode 1 with the title
  // "未知集.Pilot". This has to come before JfItemBase copies the title.
  if (row.EpisodeNumber == 0) {
    row.EpisodeNumber = 1;
    row.Title = kUnknownEpisodePrefix + row.Title;
  }
  Item it = JfItemBase(row);
  const std::string& g = row.Guid;
  it.Id = row.MediaGuid;
  it.ServerId = JfServerId();
  it.ParentId = row.ParentGuid;
  it.Type = "Episode";
  it.MediaType = "Video";
  it.VideoType = "VideoFile";
  it.LocationType = "FileSystem";
  it.Etag = g;
  it.EmptyListsAsNull = true;
  // Replaces the sort title from JfItemBase with the episode number.
  it.SortName = std::to_string(row.EpisodeNumber);
  it.PremiereDate = FormatTimeStr(row.AirDate);
  it.ProductionYear = FormatYearInt64(row.ReleaseDate);
  it.Overview = CleanOverview(row.Overview);
  it.CommunityRating = row.VoteAverage;
  it.Path = row.Path;
  auto [source, runTicks] = JfMediaSource(row, reads.streams.Of(row.MediaGuid));
  it.RunTimeTicks = JfRunTimeTicks(row.Runtime, runTicks);
  it.ImageBlurHashes = Item::BlurHashes::ItemForm;
  if (source) {
    // Replaces the row's type name, which JfMediaSource had set.
    source->Type = "Default";
    source->VideoType = "VideoFile";
    it.MediaSources.push_back(std::move(*source));
  }
  it.UserData = JfComputedUserData(row, reads, runTicks);
  it.SeasonId = row.ParentGuid;
  it.SeriesId = series->Guid;
  it.SeriesName = series->Title;
  // The test above catches only 0, so a negative number is held at 0 here.
  it.IndexNumber = row.EpisodeNumber > 0 ? row.EpisodeNumber : 0;
  // The same mapping as the season's own IndexNumber, so that an episode of season 0 points to 999
  // like its season.
  it.ParentIndexNumber = JfSeasonIndex(row.SeasonNumber);
  JfSetPictureTags(row, it, true);
  it.ParentLogoItemId = g;
  it.ParentLogoImageTag = g;
  return it;
}

}  // namespace

// Reads the full stream rows of one file, where a page works on the stream summaries.
std::pair<std::optional<itemsResp::MediaSource>, std::int64_t> buildMediaSource(const storage::ItemItemMedia& row) {
  return JfMediaSource(row, storage::GetMediaStreamsByMediaGuid(row.MediaGuid));
}

std::optional<Item> buildBaseItem(storage::ItemItemMedia row, const std::string& userGuid,
                                  const std::string& parentId) {
  // The needs are given outright because this builder was chosen by the caller, whatever the row's
  // type. The reads come first, as the next line moves the row away.
  const auto reads = JfReadOne(row, userGuid, kJfStreams | kJfPlay | kJfPeople);
  return buildBaseItem(std::move(row), parentId, reads);
}

Item buildSeasonItem(storage::ItemItemMedia row, const std::string& parentId) {
  (void)parentId;  // a season's parent is its series
  // With no user given no plays are read, so all the season's episodes count as still to watch.
  const auto reads = JfReadOne(row, "", kJfPeople | kJfSeasonPlays);
  return JfSeasonItem(std::move(row), reads);
}

std::optional<Item> buildEpisodeItem(storage::ItemItemMedia row, const std::string& userGuid,
                                     const std::string& parentId) {
  (void)parentId;  // an episode's parent is its season
  // The parents are read as well, without which the builder would give no item.
  const auto reads = JfReadOne(row, userGuid, kJfStreams | kJfPlay | kJfParents);
  return buildEpisodeItem(std::move(row), reads);
}

// A library sits directly under the server, so the server id is both its parent and its path.
Item buildMdbItem(const storage::Item& library) {
  Item it = JfItemBase(library);
  const std::string serverId = JfServerId();
  it.Id = library.Guid;
  it.ServerId = serverId;
  it.ParentId = serverId;
  it.Type = "CollectionFolder";
  it.IsFolder = true;
  it.MediaType = "Unknown";
  it.LocationType = "FileSystem";
  it.Etag = library.Guid;
  it.SortName = library.Title;
  it.Path = serverId;
  // Undoes what JfItemBase took from the row; a library is answered without outside ids.
  it.ProviderIds.clear();
  it.ImageBlurHashes = Item::BlurHashes::Empty;
  it.UserData.Key = kLibraryUserDataKey;
  it.ChildCount = 1;
  it.PlayAccess = "Full";
  it.EnableMediaSourceDisplay = true;
  it.DisplayPreferencesId = kLibraryDisplayPreferencesId;
  return it;
}

namespace {

std::optional<Item> JfItem(storage::ItemItemMedia row, const std::string& parentId, const JfPageReads& reads) {
  // Only a row with neither guid nor type is dropped here; the other cases are left to the type's
  // own builder.
  if (row.Guid.empty() && row.Type.Empty()) return std::nullopt;
  const std::string type = row.Type.Name();
  std::optional<Item> it;
  if (type == "TV") {
    // Passes a copy, because the row's guid is still needed for the genres on the next line.
    it = buildFolderItem(row, parentId);
    fillGenres(reads.genres.Of(row.Guid), *it);
  } else if (type == "Movie") {
    it = buildBaseItem(row, parentId, reads);
    if (it) fillGenres(reads.genres.Of(row.Guid), *it);
  } else if (type == "Video") {
    it = buildBaseItem(row, parentId, reads);
  } else if (type == "Season") {
    it = JfSeasonItem(row, reads);
  } else if (type == "Episode") {
    // Returns directly, so an episode keeps its guid as Etag and is not given the changing tag set
    // at the end.
    return buildEpisodeItem(std::move(row), reads);
  } else if (type == "Directory") {
    it = buildFolderItem(row, parentId);
    it->BackdropImageTags.clear();
    it->ImageTags = {};
    it->Type = "CollectionFolder";
  } else {
    // A type without a builder is no error: the row is skipped, and the rest of a list is still
    // answered.
    zlog::Debug("build item guid {} type {} not support", row.Guid, type);
    return std::nullopt;
  }
  if (it) it->Etag = JfNowTag();
  return it;
}

}  // namespace

std::optional<Item> buildItem(storage::ItemItemMedia row, const std::string& userGuid, const std::string& parentId) {
  // Reads before the row is moved; what was read holds its own data and does not point back into
  // the row.
  const auto reads = JfReadOne(row, userGuid);
  return JfItem(std::move(row), parentId, reads);
}

std::vector<Item> buildItems(std::vector<storage::ItemItemMedia> rows, const std::string& userGuid,
                             const std::string& parentId) {
  // All reads are made before the loop empties the rows. The items keep the order of the rows, but
  // there can be fewer of them, as rows without an item are left out.
  const auto reads = JfReadPage(rows, userGuid);
  std::vector<Item> out;
  out.reserve(rows.size());
  for (auto& row : rows)
    if (auto it = JfItem(std::move(row), parentId, reads)) out.push_back(std::move(*it));
  return out;
}

std::vector<Item> buildEpisodeItems(std::vector<storage::ItemItemMedia> rows, const std::string& userGuid) {
  // Treats each row as an episode without looking at its type, so the same needs apply to all and
  // JfItem is not involved.
  const auto reads = JfReadPage(rows, userGuid, kJfStreams | kJfPlay | kJfParents);
  std::vector<Item> out;
  out.reserve(rows.size());
  for (auto& row : rows)
    if (auto it = buildEpisodeItem(std::move(row), reads)) out.push_back(std::move(*it));
  return out;
}

std::optional<Item> buildItemByMediaGuid(const std::string& userGuid, const std::string& mediaGuid,
                                         const std::string& parentId) {
  // A lookup that yields a row with neither guid nor type ends as no item in JfItem, so nothing is
  // tested here.
  return buildItem(storage::itemDao::GetItemItemMediaByMediaGuid(mediaGuid), userGuid, parentId);
}

}  // namespace zelk::svc
