// NFO files and local artwork beside the videos of a library folder.
//
// NFO files ("<video name>.nfo", "tvshow.nfo") are XML descriptions that
// media managers write; they give recognition hints to the scan
// (GetNfoInfoFromFile) and the whole description of a loose video
// (ParseNfoInfoV2). Poster and fan-art images found in the folder are copied
// into the image store (GetAndCopyLocalPoster). Nothing is ever written to a
// library folder.
//
// These files are written by users and by other programs, so they are read
// as hostile input:
//  - a file is read only when it is a regular file whose real path (every
//    symbolic link resolved) lies inside the real path of the folder it was
//    found in: a link out of the folder, a FIFO or a device is refused;
//  - NFO files are read up to kMaxNfoBytes and images up to kMaxArtworkBytes;
//    a larger file is refused without being read whole;
//  - an NFO must be valid UTF-8 (a UTF-8 byte-order mark is allowed) and may
//    not declare another encoding; the XML reader never loads external
//    resources and never expands entities, and a document type that declares
//    entities is refused outright.
// A refused or malformed file is logged and counts as absent.
//
// All functions are thread-safe; they share only the process cache's 60 s
// folder listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::nfo {

// NFO files are a few KiB; anything near this is not one.
inline constexpr std::size_t kMaxNfoBytes = std::size_t{4} << 20;
// Posters and fan art of the largest common sizes stay well below this.
inline constexpr std::size_t kMaxArtworkBytes = std::size_t{32} << 20;

struct UniqueID {
  std::string Type;  // the element's "type" attribute, e.g. "tmdb", "imdb"
  std::string Value;
  friend bool operator==(const UniqueID&, const UniqueID&) = default;
};

// Recognition hints of one video. Season and Episode are -1 when absent.
struct NFOInfo {
  std::string Title;
  std::string ImdbId;
  std::string TmdbId;
  std::string ZelkId;
  std::string Year;
  std::int64_t Episode = -1;
  std::int64_t Season = -1;
  std::vector<UniqueID> UniqueIDs;
  std::string ItemType;  // "Movie", "Episode", "TV", or empty when nothing was found
  friend bool operator==(const NFOInfo&, const NFOInfo&) = default;
};

struct Actor {
  std::string Name;
  std::string Role;
  std::string Type;
  std::int64_t Tmdbid = 0;
  std::string Thumb;  // photo URL as written; fetched (if at all) by the image queue
  friend bool operator==(const Actor&, const Actor&) = default;
};

// The whole description of a video. Season and Episode are 0 when absent.
struct NfoInfoV2 {
  std::string Title;
  std::string OriTitle;
  std::string Year;
  std::string Plot;
  std::int64_t Episode = 0;
  std::int64_t Season = 0;
  std::string Country;
  std::string Thumb;
  std::string ReleaseDate;
  std::string TmdbId;
  std::vector<std::string> Genres;
  std::vector<Actor> Actors;
  std::vector<UniqueID> UniqueIDs;
  std::string ItemType;  // from the root element: "Movie", "TV", "Episode" or "Video"
  friend bool operator==(const NfoInfoV2&, const NfoInfoV2&) = default;
};

// The hints for the video `fileName` in folder `dir`: its own NFO, merged
// with the show's "tvshow.nfo" (in `dir` or its parent) unless it is a movie,
// and season and episode numbers from the file name where the NFO files give
// none. Never fails: without any NFO the record holds only the numbers.
NFOInfo GetNfoInfoFromFile(const std::string& dir, const std::string& fileName);

// The full description from the NFO beside `fileName` in `dir`; none when
// there is no readable NFO.
std::optional<NfoInfoV2> ParseNfoInfoV2(const std::string& dir, const std::string& fileName);

// Chooses a poster and a backdrop among the images of `dir` for the video
// `fileName` and copies each into the image store under the hashed path of a
// new guid. Answers (poster, backdrop) hashed paths; either may be empty.
std::pair<std::string, std::string> GetAndCopyLocalPoster(const std::string& dir, const std::string& fileName);

// ---- pieces, exposed for the builders and tests ----

// "<dir>/<name>.nfo" when that exact name is in the folder's listing, else
// empty.
std::string FindNfoBeside(const std::string& dir, const std::string& fileName);

// The bytes of the regular file `dir`/`name` when its real path lies inside
// the real path of `dir` and it holds at most `maxBytes`; else an error that
// says why. `name` may not leave `dir` lexically either.
Expected<std::string> ReadFileInside(const std::string& dir, std::string_view name, std::size_t maxBytes);

// Parses NFO text. Errors: invalid UTF-8, a declared encoding other than
// UTF-8, entity declarations, malformed XML, a number element that is not a
// decimal integer.
Expected<NFOInfo> ParseNfoInfo(std::string_view text);
Expected<NfoInfoV2> ParseNfoInfoV2Text(std::string_view text);

// (poster name, backdrop name) chosen among `names` (the folder's entries
// that are images, in listing order) for the video `fileName`.
std::pair<std::string, std::string> ChooseLocalArtwork(const std::vector<std::string>& names,
                                                       const std::string& fileName);

}  // namespace zelk::nfo
