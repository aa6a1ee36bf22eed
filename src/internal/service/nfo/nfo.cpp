/*
 * Finds the NFO that belongs to a video, reads it through one guarded reader and turns it into
 * scan hints or a full description. The name comes from the cached folder listing, ReadFileInside
 * then opens the file, and the parsers work on its text. The hints are layered: the video's own
 * NFO first, then the show's, then the numbers in the file name, each later source seeing what the
 * earlier ones left. A source that fails is logged and treated as absent, so the next one still
 * gets its turn.
 */
#include "internal/service/nfo/nfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "infra/zlog/zlog.h"
#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/service/setting/library_files.h"
#include "internal/util/dirs.h"
#include "internal/util/opened_file.h"
#include "internal/util/paths.h"
#include "zelkvideo/video-util/video_util.h"

namespace zelk::nfo {
namespace {

constexpr char kShowNfo[] = "tvshow.nfo";

// The NFO's name beside the video, when the folder's listing holds it.
std::string NfoNameBeside(const std::string& dir, const std::string& fileName) {
  // Only the last extension is replaced, so "Film.2009.mkv" looks for "Film.2009.nfo".
  const std::string name = util::GetFileNameWithoutExt(fileName) + ".nfo";
  // The listing may be up to 60 s old, so a name found here can already be gone; the callers that
  // read it must handle a failed read.
  const std::vector<std::string> names = zelkcache::ReadDirGetFileNames(dir);
  return std::find(names.begin(), names.end(), name) != names.end() ? name : std::string();
}

// The hints of the NFO `name` in `dir`: none when it cannot be read or parsed.
std::optional<NFOInfo> ReadVideoNfo(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  auto text = ReadFileInside(dir, name, kMaxNfoBytes);
  if (!text) {
    zlog::Debug("read nfo file {} : {}", path, text.error().Text());
    return std::nullopt;
  }
  auto info = ParseNfoInfo(*text);
  if (!info) {
    zlog::Warn("parse nfo file {} err : {}", path, info.error().Text());
    return std::nullopt;
  }
  // The type follows from the numbers, not from the root element: episode 3 without a season is an
  // "Episode", while no season with episode 0 or -1 is a "Movie".
  info->ItemType = info->Season < 0 && info->Episode < 1 ? "Movie" : "Episode";
  // The type must match exactly and the first match in document order wins: "TMDB" is passed over,
  // and of two "tmdb" entries the earlier is used.
  auto firstOfType = [&](const char* type) {
    for (const UniqueID& id : info->UniqueIDs) {
      if (id.Type == type) return id.Value;
    }
    return std::string();
  };
  if (info->TmdbId.empty()) info->TmdbId = firstOfType("tmdb");
  if (info->ImdbId.empty()) info->ImdbId = firstOfType("imdb");
  // The value sits inside the parse result, so without the move it would be copied into the
  // optional.
  return std::move(*info);
}

// The show's "tvshow.nfo" in `dir`, else in its parent unless `dir` is a
// library's top folder (the parent then lies outside the library).
std::optional<NFOInfo> ReadShowNfo(const std::string& dir) {
  std::string folder = util::CleanPath(dir);
  if (util::PathNotExist(folder + "/" + kShowNfo)) {
    // The search climbs one level at most: "Show/Season 1" finds "Show/tvshow.nfo", but a folder
    // one level deeper does not.
    if (!setting::ParentInLibrary(folder)) {
      zlog::Debug("can not find any nfo file path");
      return std::nullopt;
    }
    folder = util::GetFileDirAndName(folder).first;
    if (util::PathNotExist(folder + "/" + kShowNfo)) {
      zlog::Debug("can not find any nfo file path");
      return std::nullopt;
    }
  }
  const std::string path = folder + "/" + kShowNfo;
  auto text = ReadFileInside(folder, kShowNfo, kMaxNfoBytes);
  // An unreadable file parses as empty, which fails below.
  auto info = ParseNfoInfo(text ? std::string_view(*text) : std::string_view());
  if (!info) {
    zlog::Warn("parse nfo file {} err : {}", path, text ? info.error().Text() : text.error().Text());
    return std::nullopt;
  }
  // The type is set whatever the root element or numbers say. The UniqueIDs fallback of
  // ReadVideoNfo is not applied here.
  info->ItemType = "TV";
  return std::move(*info);
}

}  // namespace

Expected<std::string> ReadFileInside(const std::string& dir, std::string_view name, std::size_t maxBytes) {
  // This check works on the text of the path alone, so a name with ".." is refused before the file
  // system is touched.
  const std::string path = util::JoinInside(dir, name);
  if (path.empty()) return Fail("the name leaves its folder");
  // The folder may itself be reached through a link, so both sides of the comparison below must be
  // real paths.
  const std::string realDir = util::RealPath(dir);
  if (realDir.empty()) return Fail(std::string("folder: ") + std::strerror(errno));
  // The test is handed to the opener so that it judges the file that was opened, not a name that
  // could change in between. The folder itself does not count as a file inside it.
  auto file = util::OpenRegularFile(
      path, [&](const std::string& real) { return real != realDir && util::IsSubdirectoryOf(real, realDir); });
  if (!file) return std::unexpected(file.error());
  // The bytes come from the file already opened; looking the name up again could reach a different
  // file.
  return util::ReadOpened(*file, maxBytes);
}

std::string FindNfoBeside(const std::string& dir, const std::string& fileName) {
  const std::string name = NfoNameBeside(dir, fileName);
  return name.empty() ? std::string() : dir + "/" + name;
}

NFOInfo GetNfoInfoFromFile(const std::string& dir, const std::string& fileName) {
  std::optional<NFOInfo> nfo;
  if (const std::string name = NfoNameBeside(dir, fileName); !name.empty()) nfo = ReadVideoNfo(dir, name);
  // A movie stops here, so a "tvshow.nfo" in the same folder cannot replace its title or ids.
  if (nfo && nfo->ItemType == "Movie") return *nfo;

  std::optional<NFOInfo> show = ReadShowNfo(dir);
  if (show && nfo) {
    // The show's ids and title win: the scan asks the service for the
    // episode by the show's id with the numbers.
    if (!show->Title.empty()) nfo->Title = show->Title;
    // Numbers go the other way from ids and title: the show's values only fill what the video's
    // own NFO lacks.
    if (nfo->Season < 0 && show->Season >= 0) nfo->Season = show->Season;
    if (nfo->Episode <= 0 && show->Episode >= 0) nfo->Episode = show->Episode;
    if (!show->ImdbId.empty()) nfo->ImdbId = show->ImdbId;
    if (!show->TmdbId.empty()) nfo->TmdbId = show->TmdbId;
  } else if (show) {
    // With no NFO of the video's own, the show's record is used whole and keeps the type "TV".
    nfo = std::move(show);
  } else if (!nfo) {
    nfo = NFOInfo{};
  }

  // Season 0 counts as given, episode 0 does not. Each number is filled separately, but only when
  // the name yields an episode: "Show.S01E02.mkv" turns -1 and -1 into 1 and 2.
  if (nfo->Season < 0 || nfo->Episode <= 0) {
    const video_util::TvHash tv = video_util::GetTvHash(fileName);
    if (tv.episode > 0) {
      if (nfo->Season < 0) nfo->Season = tv.season;
      if (nfo->Episode <= 0) nfo->Episode = tv.episode;
    }
  }
  zlog::Debug("nfo info of {}/{}: type {}, title {}, tmdb {}, imdb {}, season {}, episode {}", dir, fileName,
              nfo->ItemType, nfo->Title, nfo->TmdbId, nfo->ImdbId, nfo->Season, nfo->Episode);
  return *nfo;
}

std::optional<NfoInfoV2> ParseNfoInfoV2(const std::string& dir, const std::string& fileName) {
  const std::string name = NfoNameBeside(dir, fileName);
  // Only the video's own NFO counts here; neither "tvshow.nfo" nor the file name adds anything.
  if (name.empty()) return std::nullopt;
  const std::string path = dir + "/" + name;
  auto text = ReadFileInside(dir, name, kMaxNfoBytes);
  if (!text) {
    zlog::Debug("read nfo file {} error {}", path, text.error().Text());
    return std::nullopt;
  }
  auto info = ParseNfoInfoV2Text(*text);
  if (!info) {
    zlog::Debug("unmarshal nfo file {} error {}", path, info.error().Text());
    return std::nullopt;
  }
  return std::move(*info);
}

}  // namespace zelk::nfo
