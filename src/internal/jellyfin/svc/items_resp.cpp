/*
 * Writes the answer records as JSON, member by member in a fixed order. Outer records pass the
 * same JsonText down, from a list to its items and from an item to its media sources, streams and
 * people. ToText returns the text so built, and ToJson parses that same text, so the two forms
 * cannot drift apart. VirtualFolder is the exception: it has no Write and is put together directly
 * as an ordered document.
 */
#include "internal/jellyfin/svc/items_resp.h"

namespace zelk::svc {
namespace {

// Members written with the text writer; the *IfSet forms leave the key out
// when the value is empty, zero or false.
void JfTextIfSet(JsonText& w, JsonKey key, const std::string& v) {
  if (!v.empty()) w.Member(key, v);
}
void JfIntIfSet(JsonText& w, JsonKey key, std::int64_t v) {
  if (v != 0) w.Member(key, v);
}
void JfBoolIfSet(JsonText& w, JsonKey key, bool v) {
  if (v) w.Member(key, true);
}
void JfFloatIfSet(JsonText& w, JsonKey key, double v) {
  if (v != 0) {
    w.Key(key);
    w.Number(v);
  }
}
void JfTextList(JsonText& w, JsonKey key, const std::vector<std::string>& v) {
  w.Key(key);
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
// Each element writes itself as one whole object between the brackets, so R needs a const Write
// that opens and closes its own object. An empty vector still writes the key, with [].
template <class R>
void JfRecords(JsonText& w, JsonKey key, const std::vector<R>& v) {
  w.Key(key);
  w.BeginArray();
  for (const auto& r : v) r.Write(w);
  w.EndArray();
}
// An object of the pairs; a key that repeats keeps its first place and takes
// its last value.
template <class V>
void JfPairs(JsonText& w, const std::vector<std::pair<std::string, V>>& v) {
  w.BeginObject();
  for (std::size_t i = 0; i < v.size(); ++i) {
    bool seen = false;
    // Looks back for an earlier pair with this key. With (a,1), (b,2), (a,3) the first two are
    // written and the third is skipped.
    for (std::size_t j = 0; j < i && !seen; ++j) seen = v[j].first == v[i].first;
    if (seen) continue;
    const V* value = &v[i].second;
    // Runs to the end without stopping, so the last match wins: the same example gives
    // {"a":"3","b":"2"}. The cost grows with the square of the number of pairs, so this suits
    // short lists.
    for (std::size_t j = i + 1; j < v.size(); ++j)
      if (v[j].first == v[i].first) value = &v[j].second;
    w.DataKey(v[i].first);
    w.String(*value);
  }
  w.EndObject();
}

// Whole answers as text, and as a document for callers that read members.
template <class R>
std::string JfTextOf(const R& r, std::size_t room = 0) {
  JsonText w;
  w.Reserve(room);
  r.Write(w);
  return w.Take();
}
template <class R>
OJson JfDocOf(const R& r) {
  // parse throws on text that is not valid JSON, so an unbalanced Write shows up here as an
  // exception. The second pass makes this dearer than JfTextOf when only the text is needed.
  return OJson::parse(JfTextOf(r));
}

// An item's text is 1.5 to 4.5 KB with a media source and people; room for
// it spares regrowing a page's answer.
constexpr std::size_t kItemTextRoom = 4608;

// Appends a member to a document. Every document record writes each of its
// keys once, so the search for an existing key that operator[] makes (a scan
// of the members written so far, per key) is skipped.
template <class V>
void JfPut(OJson& j, const char* key, V&& v) {
  // An ordered object is a vector of pairs with a map's interface on top; the cast reaches the
  // plain vector to append at its end. j must already be an object, or get_ref throws. Putting the
  // same key twice would leave it twice in the document.
  auto& members = static_cast<OJson::object_t::Container&>(j.get_ref<OJson::object_t&>());
  // Parentheses matter: nlohmann can read OJson{v} as a list and wrap the value in an array of
  // one.
  members.emplace_back(key, OJson(std::forward<V>(v)));
}

// An empty document object with room for `keys` members. The members of an
// ordered object sit in a vector whose elements (a const key and a value) are
// copied, not moved, when it grows.
OJson JfObject(std::size_t keys) {
  OJson j = OJson::object();
  // Should cover the JfPut calls that follow. Too low a number still works, but growing copies the
  // members so far, nested documents included.
  j.get_ref<OJson::object_t&>().reserve(keys);
  return j;
}

void JfTextIfSet(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) JfPut(j, key, v);
}

}  // namespace

namespace itemsResp {

// Flags and counters such as Played and PlayCount are written even when false or 0, while the
// date, the percentage and the unplayed count vanish when unset. A default record shows
// "PlayCount":0 but no "PlayedPercentage".
void UserData::Write(JsonText& w) const {
  w.BeginObject();
  w.Member("IsFavorite", IsFavorite);
  JfTextIfSet(w, "ItemId", ItemId);
  w.Member("Key", Key);
  w.Member("PlaybackPositionTicks", PlaybackPositionTicks);
  w.Member("PlayCount", PlayCount);
  w.Member("Played", Played);
  JfTextIfSet(w, "LastPlayedDate", LastPlayedDate);
  JfFloatIfSet(w, "PlayedPercentage", PlayedPercentage);
  JfIntIfSet(w, "UnplayedItemCount", UnplayedItemCount);
  w.EndObject();
}
OJson UserData::ToJson() const {
  return JfDocOf(*this);
}

void ImageTags::Write(JsonText& w) const {
  w.BeginObject();
  JfTextIfSet(w, "Primary", Primary);
  JfTextIfSet(w, "Backdrop", Backdrop);
  JfTextIfSet(w, "Logo", Logo);
  JfTextIfSet(w, "Thumb", Thumb);
  w.EndObject();
}
OJson ImageTags::ToJson() const {
  return JfDocOf(*this);
}

void GenreItem::Write(JsonText& w) const {
  w.BeginObject();
  w.Member("Id", Id);
  w.Member("Name", Name);
  w.EndObject();
}
OJson GenreItem::ToJson() const {
  return JfDocOf(*this);
}

void Person::Write(JsonText& w) const {
  w.BeginObject();
  w.Member("Id", Id);
  w.Key("ImageBlurHashes");
  w.BeginObject();
  w.Key("Primary");
  // The object under "Primary" is keyed by id. Without hashes the outer member is still there, as
  // {"Primary":{}}.
  JfPairs(w, PrimaryBlurHashes);
  w.EndObject();
  w.Member("Name", Name);
  w.Member("ServerId", ServerId);
  w.Member("PrimaryImageTag", PrimaryImageTag);
  w.Member("Role", Role);
  w.Member("Type", Type);
  w.Key("ImageTags");
  // Inside the struct this name means the member, which hides the type; hence the header spells
  // the type itemsResp::ImageTags.
  ImageTags.Write(w);
  w.Member("LocationType", LocationType);
  // An unset optional and an empty vector differ in the answer: null for the first, [] for the
  // second.
  if (BackdropImageTags) {
    JfTextList(w, "BackdropImageTags", *BackdropImageTags);
  } else {
    w.Member("BackdropImageTags", nullptr);
  }
  w.Key("UserData");
  UserData.Write(w);
  w.Member("ChannelId", nullptr);
  w.EndObject();
}
OJson Person::ToJson() const {
  return JfDocOf(*this);
}

// The empty texts and false flags given as literals have no field behind them and are the same for
// all streams. Sizes and depths of 0 are left out, but BitRate and Level are written even at 0.
void MediaSourceMediaStream::Write(JsonText& w) const {
  w.BeginObject();
  JfTextIfSet(w, "AspectRatio", AspectRatio);
  w.Member("AudioSpatialFormat", "");
  JfIntIfSet(w, "AverageFrameRate", AverageFrameRate);
  JfIntIfSet(w, "BitDepth", BitDepth);
  w.Member("BitRate", BitRate);
  w.Member("Codec", Codec);
  w.Member("CodecTag", "");
  w.Member("DisplayTitle", DisplayTitle);
  JfIntIfSet(w, "Height", Height);
  // Written even at 0, since a stream at position 0 would otherwise carry no index.
  w.Member("Index", Index);
  w.Member("IsAVC", false);
  w.Member("IsDefault", IsDefault);
  w.Member("IsExternal", IsExternal);
  w.Member("IsForced", false);
  w.Member("IsHearingImpaired", false);
  w.Member("IsInterlaced", false);
  w.Member("IsTextSubtitleStream", false);
  w.Member("Language", Language);
  w.Member("Level", Level);
  JfTextIfSet(w, "PixelFormat", PixelFormat);
  w.Member("Profile", Profile);
  JfIntIfSet(w, "RefFrames", RefFrames);
  w.Member("SupportsExternalStream", false);
  w.Member("TimeBase", "");
  JfTextIfSet(w, "Title", Title);
  w.Member("Type", Type);
  w.Member("VideoRange", VideoRange);
  w.Member("VideoRangeType", VideoRangeType);
  JfIntIfSet(w, "Width", Width);
  JfTextIfSet(w, "Path", Path);
  w.EndObject();
}
OJson MediaSourceMediaStream::ToJson() const {
  return JfDocOf(*this);
}

void MediaSource::Write(JsonText& w) const {
  w.BeginObject();
  JfTextIfSet(w, "Container", Container);
  JfTextIfSet(w, "Id", Id);
  // JfRecords alone would write [], so this check is what leaves the key out.
  if (!MediaStreams.empty()) JfRecords(w, "MediaStreams", MediaStreams);
  JfTextIfSet(w, "Path", Path);
  JfTextIfSet(w, "Protocol", Protocol);
  JfIntIfSet(w, "RunTimeTicks", RunTimeTicks);
  JfBoolIfSet(w, "SupportsProbing", SupportsProbing);
  JfTextIfSet(w, "Type", Type);
  JfTextIfSet(w, "VideoType", VideoType);
  JfTextIfSet(w, "DisplayTitle", DisplayTitle);
  w.EndObject();
}
OJson MediaSource::ToJson() const {
  return JfDocOf(*this);
}

void Item::Write(JsonText& w) const {
  // "ExternalUrls", "LockedFields", "RemoteTrailers", "Studios", "Taglines"
  // and "Tags": always empty, a list or null.
  auto emptyList = [&](JsonKey key) {
    w.Key(key);
    // One switch serves all six keys, so within an item they are null together or [] together.
    if (EmptyListsAsNull) {
      w.Null();
    } else {
      w.BeginArray();
      w.EndArray();
    }
  };
  w.BeginObject();
  JfTextList(w, "BackdropImageTags", BackdropImageTags);
  w.Member("CanDelete", false);
  w.Member("CanDownload", CanDownload);
  w.Member("ChannelId", nullptr);
  w.Member("DateCreated", DateCreated);
  JfTextIfSet(w, "DisplayPreferencesId", DisplayPreferencesId);
  JfBoolIfSet(w, "EnableMediaSourceDisplay", EnableMediaSourceDisplay);
  w.Member("Etag", Etag);
  emptyList("ExternalUrls");
  // GenreItems starts as an engaged empty vector, so a default item writes []; null appears only
  // once the optional is reset. Genres, the plain names, is a list in both cases.
  if (GenreItems) {
    JfRecords(w, "GenreItems", *GenreItems);
  } else {
    w.Member("GenreItems", nullptr);
  }
  JfTextList(w, "Genres", Genres);
  w.Member("Id", Id);
  w.Key("ImageBlurHashes");
  // The key is already written, so each case must write exactly one value; a new enumerator
  // without a case would leave the key bare. ItemForm puts the placeholder text directly under the
  // image kind, whereas Person has an id in between.
  switch (ImageBlurHashes) {
    case BlurHashes::Null:
      w.Null();
      break;
    case BlurHashes::Empty:
      w.BeginObject();
      w.EndObject();
      break;
    case BlurHashes::ItemForm:
      w.BeginObject();
      w.Member("Primary", kBlurHashPrimary);
      w.Member("Backdrop", kBlurHashBackdrop);
      w.EndObject();
      break;
  }
  w.Key("ImageTags");
  ImageTags.Write(w);
  w.Member("IsFolder", IsFolder);
  w.Member("LocalTrailerCount", 0);
  w.Member("LocationType", LocationType);
  w.Member("LockData", false);
  emptyList("LockedFields");
  // Without sources the key disappears, while People further down is written as [] when empty.
  if (!MediaSources.empty()) JfRecords(w, "MediaSources", MediaSources);
  w.Member("MediaType", MediaType);
  w.Member("CollectionType", "");
  w.Member("Name", Name);
  w.Member("ParentId", ParentId);
  JfTextIfSet(w, "Path", Path);
  JfRecords(w, "People", People);
  JfTextIfSet(w, "PlayAccess", PlayAccess);
  JfTextIfSet(w, "PremiereDate", PremiereDate);
  JfIntIfSet(w, "ProductionYear", ProductionYear);
  w.Key("ProviderIds");
  JfPairs(w, ProviderIds);
  emptyList("RemoteTrailers");
  JfIntIfSet(w, "RunTimeTicks", RunTimeTicks);
  w.Member("ServerId", ServerId);
  w.Member("SortName", SortName);
  JfTextIfSet(w, "ForcedSortName", ForcedSortName);
  w.Member("SpecialFeatureCount", 0);
  emptyList("Studios");
  emptyList("Taglines");
  emptyList("Tags");
  w.Member("Type", Type);
  w.Key("UserData");
  UserData.Write(w);
  JfTextIfSet(w, "VideoType", VideoType);
  JfTextIfSet(w, "Overview", Overview);
  JfFloatIfSet(w, "CommunityRating", CommunityRating);
  JfTextIfSet(w, "SeasonId", SeasonId);
  JfTextIfSet(w, "SeriesId", SeriesId);
  JfTextIfSet(w, "SeriesName", SeriesName);
  // In this group 0 stands for unset: a ChildCount of 0 leaves no key at all.
  JfIntIfSet(w, "RecursiveItemCount", RecursiveItemCount);
  JfIntIfSet(w, "ChildCount", ChildCount);
  JfIntIfSet(w, "IndexNumber", IndexNumber);
  JfIntIfSet(w, "ParentIndexNumber", ParentIndexNumber);
  JfTextIfSet(w, "SeriesPrimaryImageTag", SeriesPrimaryImageTag);
  JfTextIfSet(w, "ParentBackdropItemId", ParentBackdropItemId);
  if (!ParentBackdropImageTags.empty()) JfTextList(w, "ParentBackdropImageTags", ParentBackdropImageTags);
  JfTextIfSet(w, "ParentLogoItemId", ParentLogoItemId);
  JfTextIfSet(w, "ParentLogoImageTag", ParentLogoImageTag);
  w.EndObject();
}
OJson Item::ToJson() const {
  return JfDocOf(*this);
}
std::string Item::ToText() const {
  return JfTextOf(*this, kItemTextRoom);
}

void Resume::Write(JsonText& w) const {
  w.BeginObject();
  if (Items) {
    JfRecords(w, "Items", *Items);
  } else {
    w.Member("Items", nullptr);
  }
  // A constant, whatever offset the query asked for. TotalRecordCount comes from its field and not
  // from the size of Items, so whoever fills the record must set it.
  w.Member("StartIndex", 0);
  w.Member("TotalRecordCount", TotalRecordCount);
  w.EndObject();
}
OJson Resume::ToJson() const {
  return JfDocOf(*this);
}
std::string Resume::ToText() const {
  // Twenty items reserve 20 * 4608 = 92160 bytes. The optional is tested first because an unset
  // one has no size to read.
  return JfTextOf(*this, Items ? Items->size() * kItemTextRoom : 0);
}

void PlaybackInfo::Write(JsonText& w) const {
  w.BeginObject();
  // As in Resume, an unset list is null and an engaged empty one is [].
  if (MediaSources) {
    JfRecords(w, "MediaSources", *MediaSources);
  } else {
    w.Member("MediaSources", nullptr);
  }
  w.Member("PlaySessionId", PlaySessionId);
  w.EndObject();
}
OJson PlaybackInfo::ToJson() const {
  return JfDocOf(*this);
}
std::string PlaybackInfo::ToText() const {
  return JfTextOf(*this);
}

}  // namespace itemsResp

namespace showsResp {

void NextUp::Write(JsonText& w) const {
  w.BeginObject();
  // Items is a plain vector here, so an empty page gives [] where Resume can give null.
  JfRecords(w, "Items", Items);
  w.Member("TotalRecordCount", TotalRecordCount);
  w.Member("StartIndex", 0);
  w.EndObject();
}
OJson NextUp::ToJson() const {
  return JfDocOf(*this);
}
std::string NextUp::ToText() const {
  return JfTextOf(*this, Items.size() * kItemTextRoom);
}

void Persons::Write(JsonText& w) const {
  w.BeginObject();
  JfRecords(w, "Items", Items);
  // The total is the caller's number and may differ from the length of the list above it.
  w.Member("TotalRecordCount", TotalRecordCount);
  w.Member("StartIndex", 0);
  w.EndObject();
}
OJson Persons::ToJson() const {
  return JfDocOf(*this);
}
std::string Persons::ToText() const {
  return JfTextOf(*this);
}

}  // namespace showsResp

namespace libraryResp {

namespace {
OJson JfLibraryOptions() {
  // array() has to be spelled out, since a default OJson is null. JfPut takes this constant by
  // reference and copies it, so it can be used again for each empty list.
  const OJson empty = OJson::array();
  // 42 is the number of JfPut calls below; change both together so that the vector does not grow.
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
  // Some unset lists here are null and others are []. Keep each as it is, because clients may tell
  // the two apart.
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
  // Five keys at most: the options go in unconditionally and the four texts only when set, so a
  // default folder gives an object with "LibraryOptions" alone.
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
