// The answer records of the Jellyfin item queries, each with its one JSON
// writer (Write, straight to text; ToJson gives the same as a document and
// ToText as the answer's text). Key order and the "left out when empty" rules are part of the
// protocol: clients of this dialect decode by name, but several treat a
// missing list and an empty one differently, so every writer states per key
// whether it is always written, left out when empty, or may be null.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/json_text.h"

namespace zelk::svc {

using util::IsWholeNumber;
using util::JsonKey;
using util::JsonText;

using OJson = nlohmann::ordered_json;

// Placeholder BlurHash texts of the item, person-search and people images.
inline constexpr const char* kBlurHashPrimary = "WD9%r1.TK7tmo#WXKQyE.9x^tRs;XUtS%Nxvozt7-;t8Rka#WVNG";
inline constexpr const char* kBlurHashBackdrop = "dUD,K0of5StS?wWXT0x]9Zj]%2j[M|s:nhM{Nxayxuoz";
inline constexpr const char* kBlurHashPerson = "dSK-LQ~W.SOs9EV@NbR*t,NHa0%1ShkW%Ms:R*WBaKt7";

namespace itemsResp {

struct UserData {
  bool IsFavorite = false;
  std::string ItemId{};
  std::string Key{};
  std::int64_t PlaybackPositionTicks = 0;
  std::int64_t PlayCount = 0;
  bool Played = false;
  std::string LastPlayedDate{};
  double PlayedPercentage = 0;
  std::int64_t UnplayedItemCount = 0;
  void Write(JsonText& w) const;
  OJson ToJson() const;
};

struct ImageTags {
  std::string Primary{};
  std::string Backdrop{};
  std::string Logo{};
  std::string Thumb{};
  void Write(JsonText& w) const;
  OJson ToJson() const;
};

struct GenreItem {
  std::string Id{};
  std::string Name{};
  void Write(JsonText& w) const;
  OJson ToJson() const;
};

struct Person {
  std::string Id{};
  // {"Primary": {<id>: <hash>}}; the hashes are the fixed placeholders above
  // (views of texts that live as long as the program).
  std::vector<std::pair<std::string, std::string_view>> PrimaryBlurHashes{};
  std::string Name{};
  std::string ServerId{};
  std::string PrimaryImageTag{};
  std::string Role{};
  std::string Type{};
  itemsResp::ImageTags ImageTags{};
  std::string LocationType{};
  std::optional<std::vector<std::string>> BackdropImageTags{};  // none: null
  itemsResp::UserData UserData{};
  void Write(JsonText& w) const;
  OJson ToJson() const;
};

struct MediaSourceMediaStream {
  std::string AspectRatio{};
  std::int64_t AverageFrameRate = 0;
  std::int64_t BitDepth = 0;
  std::int64_t BitRate = 0;
  std::string Codec{};
  std::string DisplayTitle{};
  std::int64_t Height = 0;
  std::int64_t Index = 0;
  bool IsDefault = false;
  bool IsExternal = false;
  std::string Language{};
  std::int64_t Level = 0;
  std::string PixelFormat{};
  std::string Profile{};
  std::int64_t RefFrames = 0;
  std::string Title{};
  std::string Type{};
  std::string VideoRange{};
  std::string VideoRangeType{};
  std::int64_t Width = 0;
  std::string Path{};
  void Write(JsonText& w) const;
  OJson ToJson() const;
};

// Only these members are ever filled; the others of the dialect's record are
// left out because they are always empty.
struct MediaSource {
  std::string Container{};
  std::string Id{};
  std::vector<MediaSourceMediaStream> MediaStreams{};
  std::string Path{};
  std::string Protocol{};
  std::int64_t RunTimeTicks = 0;
  bool SupportsProbing = false;
  std::string Type{};
  std::string VideoType{};
  std::string DisplayTitle{};
  void Write(JsonText& w) const;
  OJson ToJson() const;
};

// A list that the dialect writes either as a list or as null.
using NullableList = std::optional<std::vector<std::string>>;

struct Item {
  std::vector<std::string> BackdropImageTags{};
  bool CanDownload = false;
  std::string DateCreated{};
  std::string DisplayPreferencesId{};
  bool EnableMediaSourceDisplay = false;
  std::string Etag{};
  // "ExternalUrls", "LockedFields", "RemoteTrailers", "Studios", "Taglines"
  // and "Tags" are always empty: a list here, null elsewhere.
  bool EmptyListsAsNull = false;
  std::optional<std::vector<GenreItem>> GenreItems = std::vector<GenreItem>{};  // none: null
  std::vector<std::string> Genres{};
  std::string Id{};
  enum class BlurHashes { Null, Empty, ItemForm };
  BlurHashes ImageBlurHashes = BlurHashes::Null;
  itemsResp::ImageTags ImageTags{};
  bool IsFolder = false;
  std::string LocationType{};
  std::vector<MediaSource> MediaSources{};
  std::string MediaType{};
  std::string Name{};
  std::string ParentId{};
  std::string Path{};
  std::vector<Person> People{};
  std::string PlayAccess{};
  std::string PremiereDate{};
  std::int64_t ProductionYear = 0;
  std::vector<std::pair<std::string, std::string>> ProviderIds{};
  std::int64_t RunTimeTicks = 0;
  std::string ServerId{};
  std::string SortName{};
  std::string ForcedSortName{};
  std::string Type{};
  itemsResp::UserData UserData{};
  std::string VideoType{};
  std::string Overview{};
  double CommunityRating = 0;
  std::string SeasonId{};
  std::string SeriesId{};
  std::string SeriesName{};
  std::int64_t RecursiveItemCount = 0;
  std::int64_t ChildCount = 0;
  std::int64_t IndexNumber = 0;
  std::int64_t ParentIndexNumber = 0;
  std::string SeriesPrimaryImageTag{};
  std::string ParentBackdropItemId{};
  std::vector<std::string> ParentBackdropImageTags{};
  std::string ParentLogoItemId{};
  std::string ParentLogoImageTag{};
  void Write(JsonText& w) const;
  OJson ToJson() const;
  std::string ToText() const;
};

// Items of Resume: null when there is nothing to resume.
struct Resume {
  std::optional<std::vector<Item>> Items{};
  std::int64_t TotalRecordCount = 0;
  void Write(JsonText& w) const;
  OJson ToJson() const;
  std::string ToText() const;
};

struct PlaybackInfo {
  std::optional<std::vector<MediaSource>> MediaSources{};  // none: null
  std::string PlaySessionId = "1111sessionid";
  void Write(JsonText& w) const;
  OJson ToJson() const;
  std::string ToText() const;
};

}  // namespace itemsResp

namespace showsResp {

// The answer of every item list but Latest and Resume.
struct NextUp {
  std::vector<itemsResp::Item> Items{};
  std::int64_t TotalRecordCount = 0;
  void Write(JsonText& w) const;
  OJson ToJson() const;
  std::string ToText() const;
};

struct Persons {
  std::vector<itemsResp::Person> Items{};
  std::int64_t TotalRecordCount = 0;
  void Write(JsonText& w) const;
  OJson ToJson() const;
  std::string ToText() const;
};

}  // namespace showsResp

namespace libraryResp {

struct VirtualFolder {
  std::string Name{};
  std::string ItemId{};
  std::string PrimaryImageItemId{};
  std::string RefreshStatus{};
  OJson ToJson() const;
};

}  // namespace libraryResp

}  // namespace zelk::svc
