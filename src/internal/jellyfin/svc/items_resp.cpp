#include "internal/jellyfin/svc/items_resp.h"

#include <cmath>
#include <limits>

namespace zelk::svc {
namespace {

// Writers of one member; the *IfSet forms leave the key out when the value
// is empty, zero or false.
void JfTextIfSet(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void JfIntIfSet(OJson& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
void JfBoolIfSet(OJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void JfFloatIfSet(OJson& j, const char* key, double v) {
  if (v != 0) j[key] = JfNumber(v);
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
  for (const auto& [k, val] : v) out[k] = val;
  return out;
}

}  // namespace

OJson JfNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

namespace itemsResp {

OJson UserData::ToJson() const {
  OJson j = OJson::object();
  j["IsFavorite"] = IsFavorite;
  JfTextIfSet(j, "ItemId", ItemId);
  j["Key"] = Key;
  j["PlaybackPositionTicks"] = PlaybackPositionTicks;
  j["PlayCount"] = PlayCount;
  j["Played"] = Played;
  JfTextIfSet(j, "LastPlayedDate", LastPlayedDate);
  JfFloatIfSet(j, "PlayedPercentage", PlayedPercentage);
  JfIntIfSet(j, "UnplayedItemCount", UnplayedItemCount);
  return j;
}

OJson ImageTags::ToJson() const {
  OJson j = OJson::object();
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
  OJson j = OJson::object();
  j["Id"] = Id;
  j["ImageBlurHashes"] = OJson{{"Primary", JfPairs(PrimaryBlurHashes)}};
  j["Name"] = Name;
  j["ServerId"] = ServerId;
  j["PrimaryImageTag"] = PrimaryImageTag;
  j["Role"] = Role;
  j["Type"] = Type;
  j["ImageTags"] = ImageTags.ToJson();
  j["LocationType"] = LocationType;
  j["BackdropImageTags"] = BackdropImageTags ? JfTextList(*BackdropImageTags) : OJson(nullptr);
  j["UserData"] = UserData.ToJson();
  j["ChannelId"] = nullptr;
  return j;
}

OJson MediaSourceMediaStream::ToJson() const {
  OJson j = OJson::object();
  JfTextIfSet(j, "AspectRatio", AspectRatio);
  j["AudioSpatialFormat"] = "";
  JfIntIfSet(j, "AverageFrameRate", AverageFrameRate);
  JfIntIfSet(j, "BitDepth", BitDepth);
  j["BitRate"] = BitRate;
  j["Codec"] = Codec;
  j["CodecTag"] = "";
  j["DisplayTitle"] = DisplayTitle;
  JfIntIfSet(j, "Height", Height);
  j["Index"] = Index;
  j["IsAVC"] = false;
  j["IsDefault"] = IsDefault;
  j["IsExternal"] = IsExternal;
  j["IsForced"] = false;
  j["IsHearingImpaired"] = false;
  j["IsInterlaced"] = false;
  j["IsTextSubtitleStream"] = false;
  j["Language"] = Language;
  j["Level"] = Level;
  JfTextIfSet(j, "PixelFormat", PixelFormat);
  j["Profile"] = Profile;
  JfIntIfSet(j, "RefFrames", RefFrames);
  j["SupportsExternalStream"] = false;
  j["TimeBase"] = "";
  JfTextIfSet(j, "Title", Title);
  j["Type"] = Type;
  j["VideoRange"] = VideoRange;
  j["VideoRangeType"] = VideoRangeType;
  JfIntIfSet(j, "Width", Width);
  JfTextIfSet(j, "Path", Path);
  return j;
}

OJson MediaSource::ToJson() const {
  OJson j = OJson::object();
  JfTextIfSet(j, "Container", Container);
  JfTextIfSet(j, "Id", Id);
  if (!MediaStreams.empty()) j["MediaStreams"] = JfRecords(MediaStreams);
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
  OJson j = OJson::object();
  j["BackdropImageTags"] = JfTextList(BackdropImageTags);
  j["CanDelete"] = false;
  j["CanDownload"] = CanDownload;
  j["ChannelId"] = nullptr;
  j["DateCreated"] = DateCreated;
  JfTextIfSet(j, "DisplayPreferencesId", DisplayPreferencesId);
  JfBoolIfSet(j, "EnableMediaSourceDisplay", EnableMediaSourceDisplay);
  j["Etag"] = Etag;
  j["ExternalUrls"] = emptyList;
  j["GenreItems"] = GenreItems ? JfRecords(*GenreItems) : OJson(nullptr);
  j["Genres"] = JfTextList(Genres);
  j["Id"] = Id;
  j["ImageBlurHashes"] = ImageBlurHashes;
  j["ImageTags"] = ImageTags.ToJson();
  j["IsFolder"] = IsFolder;
  j["LocalTrailerCount"] = 0;
  j["LocationType"] = LocationType;
  j["LockData"] = false;
  j["LockedFields"] = emptyList;
  if (!MediaSources.empty()) j["MediaSources"] = JfRecords(MediaSources);
  j["MediaType"] = MediaType;
  j["CollectionType"] = "";
  j["Name"] = Name;
  j["ParentId"] = ParentId;
  JfTextIfSet(j, "Path", Path);
  j["People"] = JfRecords(People);
  JfTextIfSet(j, "PlayAccess", PlayAccess);
  JfTextIfSet(j, "PremiereDate", PremiereDate);
  JfIntIfSet(j, "ProductionYear", ProductionYear);
  j["ProviderIds"] = JfPairs(ProviderIds);
  j["RemoteTrailers"] = emptyList;
  JfIntIfSet(j, "RunTimeTicks", RunTimeTicks);
  j["ServerId"] = ServerId;
  j["SortName"] = SortName;
  JfTextIfSet(j, "ForcedSortName", ForcedSortName);
  j["SpecialFeatureCount"] = 0;
  j["Studios"] = emptyList;
  j["Taglines"] = emptyList;
  j["Tags"] = emptyList;
  j["Type"] = Type;
  j["UserData"] = UserData.ToJson();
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
  if (!ParentBackdropImageTags.empty()) j["ParentBackdropImageTags"] = JfTextList(ParentBackdropImageTags);
  JfTextIfSet(j, "ParentLogoItemId", ParentLogoItemId);
  JfTextIfSet(j, "ParentLogoImageTag", ParentLogoImageTag);
  return j;
}

OJson Resume::ToJson() const {
  OJson j = OJson::object();
  j["Items"] = Items ? JfRecords(*Items) : OJson(nullptr);
  j["StartIndex"] = 0;
  j["TotalRecordCount"] = TotalRecordCount;
  return j;
}

OJson PlaybackInfo::ToJson() const {
  OJson j = OJson::object();
  j["MediaSources"] = MediaSources ? JfRecords(*MediaSources) : OJson(nullptr);
  j["PlaySessionId"] = PlaySessionId;
  return j;
}

OJson ItemBlurHashes() {
  return OJson{{"Primary", kBlurHashPrimary}, {"Backdrop", kBlurHashBackdrop}};
}

}  // namespace itemsResp

namespace showsResp {

OJson NextUp::ToJson() const {
  OJson j = OJson::object();
  j["Items"] = JfRecords(Items);
  j["TotalRecordCount"] = TotalRecordCount;
  j["StartIndex"] = 0;
  return j;
}

OJson Persons::ToJson() const {
  OJson j = OJson::object();
  j["Items"] = JfRecords(Items);
  j["TotalRecordCount"] = TotalRecordCount;
  j["StartIndex"] = 0;
  return j;
}

}  // namespace showsResp

namespace libraryResp {

namespace {
OJson JfLibraryOptions() {
  const OJson empty = OJson::array();
  OJson j = OJson::object();
  j["Enabled"] = false;
  j["EnablePhotos"] = true;
  j["EnableRealtimeMonitor"] = true;
  j["EnableLUFSScan"] = false;
  j["EnableChapterImageExtraction"] = false;
  j["ExtractChapterImagesDuringLibraryScan"] = false;
  j["EnableTrickplayImageExtraction"] = false;
  j["ExtractTrickplayImagesDuringLibraryScan"] = false;
  j["PathInfos"] = empty;
  j["SaveLocalMetadata"] = false;
  j["EnableInternetProviders"] = false;
  j["EnableAutomaticSeriesGrouping"] = false;
  j["EnableEmbeddedTitles"] = false;
  j["EnableEmbeddedExtrasTitles"] = false;
  j["EnableEmbeddedEpisodeInfos"] = false;
  j["AutomaticRefreshIntervalDays"] = 0;
  j["PreferredMetadataLanguage"] = "";
  j["MetadataCountryCode"] = "";
  j["SeasonZeroDisplayName"] = "Specials";
  j["MetadataSavers"] = empty;
  j["DisabledLocalMetadataReaders"] = empty;
  j["LocalMetadataReaderOrder"] = OJson::array({"Nfo"});
  j["DisabledSubtitleFetchers"] = empty;
  j["SubtitleFetcherOrder"] = empty;
  j["DisabledMediaSegmentProviders"] = empty;
  j["MediaSegmentProvideOrder"] = empty;
  j["SkipSubtitlesIfEmbeddedSubtitlesPresent"] = false;
  j["SkipSubtitlesIfAudioTrackMatches"] = false;
  j["SubtitleDownloadLanguages"] = nullptr;
  j["RequirePerfectSubtitleMatch"] = false;
  j["SaveSubtitlesWithMedia"] = false;
  j["SaveLyricsWithMedia"] = false;
  j["SaveTrickplayWithMedia"] = false;
  j["DisabledLyricFetchers"] = nullptr;
  j["LyricFetcherOrder"] = nullptr;
  j["PreferNonstandardArtistsTag"] = false;
  j["UseCustomTagDelimiters"] = false;
  j["CustomTagDelimiters"] = nullptr;
  j["DelimiterWhitelist"] = nullptr;
  j["AutomaticallyAddToCollection"] = false;
  j["AllowEmbeddedSubtitles"] = "";
  j["TypeOptions"] = nullptr;
  return j;
}
}  // namespace

OJson VirtualFolder::ToJson() const {
  OJson j = OJson::object();
  JfTextIfSet(j, "Name", Name);
  j["LibraryOptions"] = JfLibraryOptions();
  JfTextIfSet(j, "ItemId", ItemId);
  JfTextIfSet(j, "PrimaryImageItemId", PrimaryImageItemId);
  JfTextIfSet(j, "RefreshStatus", RefreshStatus);
  return j;
}

}  // namespace libraryResp
}  // namespace zelk::svc
