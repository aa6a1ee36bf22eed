// The catalogue answer records of the application API: the list entry every
// item, person and folder list answers (ItemInfo), the item detail
// (ItemDetail), the folder answer of item lists and the folder view
// (FileViewRes), a person's detail, a media file with its qualities and the
// favourite counts. Plain values; each ToJson writes the members in the
// order clients expect, leaving out the members marked "omitted" when their
// value is empty, zero or an empty list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/model.h"

namespace zelk::util {
class JsonText;
}

namespace zelk::model {

// The qualities of an entry or media file. Always written; an empty list is
// written as null.
struct MediaStreamInfo {
  std::vector<std::string> Resolutions{};
  std::vector<std::string> AudioType{};
  std::vector<std::string> ColorRangeType{};

  Json ToJson() const;
  friend bool operator==(const MediaStreamInfo&, const MediaStreamInfo&) = default;
};

// One credit shown on an entry; "job" omitted when empty.
struct ItemCredit {
  std::string Guid{};
  std::string Name{};
  std::string Job{};

  Json ToJson() const;
  friend bool operator==(const ItemCredit&, const ItemCredit&) = default;
};

// A list entry: a catalogue item, a person (type "Person") or a folder of the
// folder view (guid "fv_..."). The comments mark the members left out when
// empty; the others are always written.
struct ItemInfo {
  std::string Guid{};
  std::string Lan{};
  std::string ImdbId{};
  std::string ZelkId{};  // omitted
  std::string TvTitle{};
  std::string ParentGuid{};
  std::string ParentTitle{};
  std::string Title{};
  std::string Type{};
  std::vector<std::int64_t> Genres{};  // omitted
  std::string Poster{};                // omitted
  std::int64_t PosterWidth = 0;        // omitted
  std::int64_t PosterHeight = 0;       // omitted
  std::int64_t Runtime = 0;            // omitted
  std::int8_t IsFavorite = 0;
  std::int8_t Watched = 0;
  std::int64_t WatchedTs = 0;
  std::string VoteAverage{};      // omitted
  std::int64_t NumberOfItem = 0;  // omitted
  MediaStreamInfo MediaStream{};
  std::string ReleaseDate{};   // omitted
  std::string FirstAirDate{};  // omitted
  std::string LastAirDate{};   // omitted
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;
  std::string AirDate{};  // omitted
  std::int64_t NumberOfSeasons = 0;
  std::int64_t NumberOfEpisodes = 0;
  std::int64_t LocalNumberOfSeasons = 0;
  std::int64_t LocalNumberOfEpisodes = 0;
  std::string Status{};
  std::string Overview{};             // omitted
  std::vector<ItemCredit> Credits{};  // omitted
  std::string AncestorGuid{};         // omitted
  std::string AncestorName{};
  std::string AncestorCategory{};
  std::int64_t Ts = 0;
  std::int64_t Duration = 0;
  std::string SingleChildGuid{};
  std::string MediaGuid{};     // omitted
  std::string AudioGuid{};     // omitted
  std::string VideoGuid{};     // omitted
  std::string SubtitleGuid{};  // omitted
  std::string FileName{};
  std::string Path{};       // omitted
  std::int8_t Blacked = 0;  // omitted
  bool LastPlay = false;    // omitted when false

  Json ToJson() const;
  // The same as ToJson's document printed, written straight to `w`.
  void WriteJson(util::JsonText& w) const;
  friend bool operator==(const ItemInfo&, const ItemInfo&) = default;
};

// The detail of one catalogue item (also the "item" of the play decision).
struct ItemDetail {
  std::string Guid{};
  std::string ImdbId{};  // omitted
  std::string ZelkId{};
  std::string TvTitle{};
  std::string ParentTitle{};
  std::string Title{};                             // omitted
  std::string Logos{};                             // omitted
  std::string OriginalTitle{};                     // omitted
  std::string Backdrops{};                         // omitted
  std::string Posters{};                           // omitted
  std::int64_t PosterWidth = 0;                    // omitted
  std::int64_t PosterHeight = 0;                   // omitted
  std::string VoteAverage{};                       // omitted
  std::vector<std::int64_t> Genres{};              // omitted
  std::string ContentRatings{};                    // omitted
  std::string ReleaseDate{};                       // omitted
  std::int64_t Runtime = 0;                        // omitted
  std::vector<std::string> ProductionCountries{};  // omitted
  std::string Overview{};                          // omitted
  std::vector<std::string> Keywords{};             // omitted
  std::int8_t IsFavorite = 0;
  std::int8_t IsWatched = 0;
  std::int64_t WatchedTs = 0;
  std::string StillPath{};  // omitted
  std::string AirDate{};    // omitted
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;    // omitted
  std::int64_t NumberOfSeasons = 0;  // omitted
  std::int64_t NumberOfEpisodes = 0;
  std::int64_t LocalNumberOfEpisodes = 0;
  std::int64_t LocalNumberOfSeasons = 0;
  std::int8_t CanPlay = 0;
  std::string Type{};
  std::string PlayError{};
  std::string ParentGuid{};
  std::string AncestorName{};
  std::string PlayItemGuid{};
  std::int64_t Duration = 0;
  std::int8_t LogicType = 0;

  Json ToJson() const;
  friend bool operator==(const ItemDetail&, const ItemDetail&) = default;
};

// One step of a folder breadcrumb.
struct FileViewJump {
  std::string FvGuid{};
  std::string BaseName{};

  Json ToJson() const;
  friend bool operator==(const FileViewJump&, const FileViewJump&) = default;
};

// The "data" of a non-empty item list and of the folder view. "list" and
// "jump_list" are null when empty.
struct FileViewRes {
  std::string MdbName{};
  std::string MdbCategory{};
  std::string TopDir{};
  std::string Dir{};
  std::int64_t Total = 0;
  std::vector<ItemInfo> List{};
  std::vector<FileViewJump> JumpList{};

  Json ToJson() const;
  // ToJson's document as printed, written straight to text: a page of
  // entries costs a fraction of building the document.
  std::string ToText() const;
};

// A person's detail; "imdbId" is camel case among the snake-case keys.
struct PersonDetail {
  std::string Guid{};
  std::string Name{};
  std::string ImdbId{};        // omitted
  std::string OriginalName{};  // omitted
  std::string Profile{};
  std::string Biography{};  // omitted
  std::string Job{};        // omitted
  std::string Role{};       // omitted
  std::int8_t IsFavorite = 0;

  Json ToJson() const;
  friend bool operator==(const PersonDetail&, const PersonDetail&) = default;
};

// One media file of an item or folder with the qualities of its streams.
struct MediaFileInfo {
  std::string MediaGuid{};
  std::string ItemGuid{};
  std::string Filename{};
  std::string FilePath{};
  std::int64_t Duration = 0;
  std::int64_t CreateTime = 0;  // Unix milliseconds
  MediaStreamInfo MediaStream{};

  Json ToJson() const;
  friend bool operator==(const MediaFileInfo&, const MediaFileInfo&) = default;
};

// A list page: {"total", "list"}; `list` is written as given (null or []).
Json PageResult(std::int64_t total, Json list);

// A rating as its shortest decimal text: 7.5 -> "7.5", 8.0 -> "8".
std::string ShortestDecimal(double value);

// Each entry's ToJson in order; null for an empty list.
template <class R>
Json ListJson(const std::vector<R>& rows) {
  if (rows.empty()) return nullptr;
  Json out = Json::array();
  for (const R& r : rows) out.push_back(r.ToJson());
  return out;
}

}  // namespace zelk::model
