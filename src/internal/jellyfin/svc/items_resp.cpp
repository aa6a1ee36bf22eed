#include "internal/jellyfin/svc/items_resp.h"

#include <cmath>
#include <limits>

namespace zelk::svc {
namespace {

// Appends a member. Every record writes each of its keys once, so the
// search for an existing key that operator[] makes (a scan of the members
// written so far, per key) is skipped: it was most of the cost of a page.
template <class V>
void JfPut(OJson& j, const char* key, V&& v) {
  auto& members = static_cast<OJson::object_t::Container&>(j.get_ref<OJson::object_t&>());
  members.emplace_back(key, OJson(std::forward<V>(v)));
}

// An empty object with room for `keys` members. The members of an ordered
// object sit in a vector whose elements (a const key and a value) are copied,
// not moved, when it grows, so without the room every growth would copy the
// records written so far.
OJson JfObject(std::size_t keys) {
  OJson j = OJson::object();
  j.get_ref<OJson::object_t&>().reserve(keys);
  return j;
}

// Writers of one member; the *IfSet forms leave the key out when the value
// is empty, zero or false.
void JfTextIfSet(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) JfPut(j, key, v);
}
void JfIntIfSet(OJson& j, const char* key, std::int64_t v) {
  if (v != 0) JfPut(j, key, v);
}
void JfBoolIfSet(OJson& j, const char* key, bool v) {
  if (v) JfPut(j, key, true);
}
void JfFloatIfSet(OJson& j, const char* key, double v) {
  if (v != 0) JfPut(j, key, JfNumber(v));
}
OJson JfTextList(const std::vector<std::string>& v) {
  OJson out = OJson::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
template <class R>
OJson JfRecords(const std::vector<R>& v) {
  OJson out = OJson::array();
  for (const auto& r : v) out.push_back(r.ToJson());
  return out;
}
OJson JfPairs(const std::vector<std::pair<std::string, std::string>>& v) {
  OJson out = OJson::object();
  for (const auto& [k, val] : v) out[k] = val;  // keys may repeat: a later one replaces
  return out;
}

}  // namespace

OJson JfNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

namespace itemsResp {

OJson UserData::ToJson() const {
  OJson j = JfObject(9);
  JfPut(j, "IsFavorite", IsFavorite);
  JfTextIfSet(j, "ItemId", ItemId);
  JfPut(j, "Key", Key);
  JfPut(j, "PlaybackPositionTicks", PlaybackPositionTicks);
  JfPut(j, "PlayCount", PlayCount);
  JfPut(j, "Played", Played);
  JfTextIfSet(j, "LastPlayedDate", LastPlayedDate);
  JfFloatIfSet(j, "PlayedPercentage", PlayedPercentage);
  JfIntIfSet(j, "UnplayedItemCount", UnplayedItemCount);
  return j;
}

OJson ImageTags::ToJson() const {
  OJson j = JfObject(4);
  JfTextIfSet(j, "Primary", Primary);
  JfTextIfSet(j, "Backdrop", Backdrop);
  JfTextIfSet(j, "Logo", Logo);
  JfTextIfSet(j, "Thumb", Thumb);
  return j;
}

OJson GenreItem::ToJson() const {
  return OJson{{"Id", Id}, {"Name", Name}};
}

OJson Person::ToJson() const {
  OJson j = JfObject(12);
  JfPut(j, "Id", Id);
  JfPut(j, "ImageBlurHashes", OJson{{"Primary", JfPairs(PrimaryBlurHashes)}});
  JfPut(j, "Name", Name);
  JfPut(j, "ServerId", ServerId);
  JfPut(j, "PrimaryImageTag", PrimaryImageTag);
  JfPut(j, "Role", Role);
  JfPut(j, "Type", Type);
  JfPut(j, "ImageTags", ImageTags.ToJson());
  JfPut(j, "LocationType", LocationType);
  JfPut(j, "BackdropImageTags", BackdropImageTags ? JfTextList(*BackdropImageTags) : OJson(nullptr));
  JfPut(j, "UserData", UserData.ToJson());
  JfPut(j, "ChannelId", nullptr);
  return j;
}

OJson MediaSourceMediaStream::ToJson() const {
  OJson j = JfObject(30);
  JfTextIfSet(j, "AspectRatio", AspectRatio);
  JfPut(j, "AudioSpatialFormat", "");
  JfIntIfSet(j, "AverageFrameRate", AverageFrameRate);
  JfIntIfSet(j, "BitDepth", BitDepth);
  JfPut(j, "BitRate", BitRate);
  JfPut(j, "Codec", Codec);
  JfPut(j, "CodecTag", "");
  JfPut(j, "DisplayTitle", DisplayTitle);
  JfIntIfSet(j, "Height", Height);
  JfPut(j, "Index", Index);
  JfPut(j, "IsAVC", false);
  JfPut(j, "IsDefault", IsDefault);
  JfPut(j, "IsExternal", IsExternal);
  JfPut(j, "IsForced", false);
  JfPut(j, "IsHearingImpaired", false);
  JfPut(j, "IsInterlaced", false);
  JfPut(j, "IsTextSubtitleStream", false);
  JfPut(j, "Language", Language);
  JfPut(j, "Level", Level);
  JfTextIfSet(j, "PixelFormat", PixelFormat);
  JfPut(j, "Profile", Profile);
  JfIntIfSet(j, "RefFrames", RefFrames);
  JfPut(j, "SupportsExternalStream", false);
  JfPut(j, "TimeBase", "");
  JfTextIfSet(j, "Title", Title);
  JfPut(j, "Type", Type);
  JfPut(j, "VideoRange", VideoRange);
  JfPut(j, "VideoRangeType", VideoRangeType);
  JfIntIfSet(j, "Width", Width);
  JfTextIfSet(j, "Path", Path);
  return j;
}

OJson MediaSource::ToJson() const {
  OJson j = JfObject(10);
  JfTextIfSet(j, "Container", Container);
  JfTextIfSet(j, "Id", Id);
  if (!MediaStreams.empty()) JfPut(j, "MediaStreams", JfRecords(MediaStreams));
  JfTextIfSet(j, "Path", Path);
  JfTextIfSet(j, "Protocol", Protocol);
  JfIntIfSet(j, "RunTimeTicks", RunTimeTicks);
  JfBoolIfSet(j, "SupportsProbing", SupportsProbing);
  JfTextIfSet(j, "Type", Type);
  JfTextIfSet(j, "VideoType", VideoType);
  JfTextIfSet(j, "DisplayTitle", DisplayTitle);
  return j;
}

OJson Item::ToJson() const {
  const OJson emptyList = EmptyListsAsNull ? OJson(nullptr) : OJson::array();
  OJson j = JfObject(56);
  JfPut(j, "BackdropImageTags", JfTextList(BackdropImageTags));
  JfPut(j, "CanDelete", false);
  JfPut(j, "CanDownload", CanDownload);
  JfPut(j, "ChannelId", nullptr);
  JfPut(j, "DateCreated", DateCreated);
  JfTextIfSet(j, "DisplayPreferencesId", DisplayPreferencesId);
  JfBoolIfSet(j, "EnableMediaSourceDisplay", EnableMediaSourceDisplay);
  JfPut(j, "Etag", Etag);
  JfPut(j, "ExternalUrls", emptyList);
  JfPut(j, "GenreItems", GenreItems ? JfRecords(*GenreItems) : OJson(nullptr));
  JfPut(j, "Genres", JfTextList(Genres));
  JfPut(j, "Id", Id);
  JfPut(j, "ImageBlurHashes", ImageBlurHashes);
  JfPut(j, "ImageTags", ImageTags.ToJson());
  JfPut(j, "IsFolder", IsFolder);
  JfPut(j, "LocalTrailerCount", 0);
  JfPut(j, "LocationType", LocationType);
  JfPut(j, "LockData", false);
  JfPut(j, "LockedFields", emptyList);
  if (!MediaSources.empty()) JfPut(j, "MediaSources", JfRecords(MediaSources));
  JfPut(j, "MediaType", MediaType);
  JfPut(j, "CollectionType", "");
  JfPut(j, "Name", Name);
  JfPut(j, "ParentId", ParentId);
  JfTextIfSet(j, "Path", Path);
  JfPut(j, "People", JfRecords(People));
  JfTextIfSet(j, "PlayAccess", PlayAccess);
  JfTextIfSet(j, "PremiereDate", PremiereDate);
  JfIntIfSet(j, "ProductionYear", ProductionYear);
  JfPut(j, "ProviderIds", JfPairs(ProviderIds));
  JfPut(j, "RemoteTrailers", emptyList);
  JfIntIfSet(j, "RunTimeTicks", RunTimeTicks);
  JfPut(j, "ServerId", ServerId);
  JfPut(j, "SortName", SortName);
  JfTextIfSet(j, "ForcedSortName", ForcedSortName);
  JfPut(j, "SpecialFeatureCount", 0);
  JfPut(j, "Studios", emptyList);
  JfPut(j, "Taglines", emptyList);
  JfPut(j, "Tags", emptyList);
  JfPut(j, "Type", Type);
  JfPut(j, "UserData", UserData.ToJson());
  JfTextIfSet(j, "VideoType", VideoType);
  JfTextIfSet(j, "Overview", Overview);
  JfFloatIfSet(j, "CommunityRating", CommunityRating);
  JfTextIfSet(j, "SeasonId", SeasonId);
  JfTextIfSet(j, "SeriesId", SeriesId);
  JfTextIfSet(j, "SeriesName", SeriesName);
  JfIntIfSet(j, "RecursiveItemCount", RecursiveItemCount);
  JfIntIfSet(j, "ChildCount", ChildCount);
  JfIntIfSet(j, "IndexNumber", IndexNumber);
  JfIntIfSet(j, "ParentIndexNumber", ParentIndexNumber);
  JfTextIfSet(j, "SeriesPrimaryImageTag", SeriesPrimaryImageTag);
  JfTextIfSet(j, "ParentBackdropItemId", ParentBackdropItemId);
  if (!ParentBackdropImageTags.empty()) JfPut(j, "ParentBackdropImageTags", JfTextList(ParentBackdropImageTags));
  JfTextIfSet(j, "ParentLogoItemId", ParentLogoItemId);
  JfTextIfSet(j, "ParentLogoImageTag", ParentLogoImageTag);
  return j;
}

OJson Resume::ToJson() const {
  OJson j = JfObject(3);
  JfPut(j, "Items", Items ? JfRecords(*Items) : OJson(nullptr));
  JfPut(j, "StartIndex", 0);
  JfPut(j, "TotalRecordCount", TotalRecordCount);
  return j;
}

OJson PlaybackInfo::ToJson() const {
  OJson j = JfObject(2);
  JfPut(j, "MediaSources", MediaSources ? JfRecords(*MediaSources) : OJson(nullptr));
  JfPut(j, "PlaySessionId", PlaySessionId);
  return j;
}

OJson ItemBlurHashes() {
  return OJson{{"Primary", kBlurHashPrimary}, {"Backdrop", kBlurHashBackdrop}};
}

}  // namespace itemsResp

namespace showsResp {

OJson NextUp::ToJson() const {
  OJson j = JfObject(3);
  JfPut(j, "Items", JfRecords(Items));
  JfPut(j, "TotalRecordCount", TotalRecordCount);
  JfPut(j, "StartIndex", 0);
  return j;
}

OJson Persons::ToJson() const {
  OJson j = JfObject(3);
  JfPut(j, "Items", JfRecords(Items));
  JfPut(j, "TotalRecordCount", TotalRecordCount);
  JfPut(j, "StartIndex", 0);
  return j;
}

}  // namespace showsResp

namespace libraryResp {

namespace {
OJson JfLibraryOptions() {
  const OJson empty = OJson::array();
  OJson j = JfObject(42);
  JfPut(j, "Enabled", false);
  JfPut(j, "EnablePhotos", true);
  JfPut(j, "EnableRealtimeMonitor", true);
  JfPut(j, "EnableLUFSScan", false);
  JfPut(j, "EnableChapterImageExtraction", false);
  JfPut(j, "ExtractChapterImagesDuringLibraryScan", false);
  JfPut(j, "EnableTrickplayImageExtraction", false);
  JfPut(j, "ExtractTrickplayImagesDuringLibraryScan", false);
  JfPut(j, "PathInfos", empty);
  JfPut(j, "SaveLocalMetadata", false);
  JfPut(j, "EnableInternetProviders", false);
  JfPut(j, "EnableAutomaticSeriesGrouping", false);
  JfPut(j, "EnableEmbeddedTitles", false);
  JfPut(j, "EnableEmbeddedExtrasTitles", false);
  JfPut(j, "EnableEmbeddedEpisodeInfos", false);
  JfPut(j, "AutomaticRefreshIntervalDays", 0);
  JfPut(j, "PreferredMetadataLanguage", "");
  JfPut(j, "MetadataCountryCode", "");
  JfPut(j, "SeasonZeroDisplayName", "Specials");
  JfPut(j, "MetadataSavers", empty);
  JfPut(j, "DisabledLocalMetadataReaders", empty);
  JfPut(j, "LocalMetadataReaderOrder", OJson::array({"Nfo"}));
  JfPut(j, "DisabledSubtitleFetchers", empty);
  JfPut(j, "SubtitleFetcherOrder", empty);
  JfPut(j, "DisabledMediaSegmentProviders", empty);
  JfPut(j, "MediaSegmentProvideOrder", empty);
  JfPut(j, "SkipSubtitlesIfEmbeddedSubtitlesPresent", false);
  JfPut(j, "SkipSubtitlesIfAudioTrackMatches", false);
  JfPut(j, "SubtitleDownloadLanguages", nullptr);
  JfPut(j, "RequirePerfectSubtitleMatch", false);
  JfPut(j, "SaveSubtitlesWithMedia", false);
  JfPut(j, "SaveLyricsWithMedia", false);
  JfPut(j, "SaveTrickplayWithMedia", false);
  JfPut(j, "DisabledLyricFetchers", nullptr);
  JfPut(j, "LyricFetcherOrder", nullptr);
  JfPut(j, "PreferNonstandardArtistsTag", false);
  JfPut(j, "UseCustomTagDelimiters", false);
  JfPut(j, "CustomTagDelimiters", nullptr);
  JfPut(j, "DelimiterWhitelist", nullptr);
  JfPut(j, "AutomaticallyAddToCollection", false);
  JfPut(j, "AllowEmbeddedSubtitles", "");
  JfPut(j, "TypeOptions", nullptr);
  return j;
}
}  // namespace

OJson VirtualFolder::ToJson() const {
  OJson j = JfObject(5);
  JfTextIfSet(j, "Name", Name);
  JfPut(j, "LibraryOptions", JfLibraryOptions());
  JfTextIfSet(j, "ItemId", ItemId);
  JfTextIfSet(j, "PrimaryImageItemId", PrimaryImageItemId);
  JfTextIfSet(j, "RefreshStatus", RefreshStatus);
  return j;
}

}  // namespace libraryResp
}  // namespace zelk::svc
