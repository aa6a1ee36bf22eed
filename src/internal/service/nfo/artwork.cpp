// Posters and fan art beside a video, copied into the image store.

#include <string>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/service/nfo/nfo.h"
#include "internal/service/setting/setting.h"
#include "internal/util/dirs.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/storepath.h"
#include "internal/util/text.h"

namespace zelk::nfo {
namespace {

// An empty part is found at position 0 of any text, so an empty prefix matches every name.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The first name holding the video's prefix, else the first name, else none.
std::string Pick(const std::vector<std::string>& names, const std::string& lowerPrefix) {
  // The names keep their listing order, so among several matches the earliest wins: with "film",
  // {"a-poster.jpg", "Film-poster.jpg"} gives the second name.
  for (const std::string& name : names) {
    if (Contains(util::Lower(name), lowerPrefix)) return name;
  }
  return names.empty() ? std::string() : names.front();
}

// Copies `name` of `dir` into the image store under a new guid's hashed
// path; empty on failure (logged).
std::string CopyIntoStore(const std::string& dir, const std::string& name) {
  // ChooseLocalArtwork answers an empty name when no image fits; that is not a failure, so nothing
  // is logged.
  if (name.empty()) return {};
  const std::string source = dir + "/" + name;
  const std::string hashPath = util::GetHashFilePathTheSame(util::GenerateGuid());
  const std::string metaDir = setting::GetMetaDir();
  // A missing metadata directory and a join that JoinInside refuses both end as an empty target,
  // so one test stops before the image is read.
  const std::string target = metaDir.empty() ? std::string() : util::JoinInside(metaDir + "/img", hashPath);
  if (target.empty()) {
    zlog::Error("Failed to copy file from {} to {}: {}", source, hashPath, "no metadata directory");
    return {};
  }
  // The image is read before any directory is made, so a refused source leaves no empty folders in
  // the store.
  auto data = ReadFileInside(dir, name, kMaxArtworkBytes);
  if (!data) {
    zlog::Error("Failed to copy file from {} to {}: {}", source, target, data.error().Text());
    return {};
  }
  if (auto made = util::CheckAndMkdir(util::GetFileDirAndName(target).first); !made) {
    zlog::Error("Failed to copy file from {} to {}: {}", source, target, made.error().Text());
    return {};
  }
  if (auto written = util::WriteFile(target, *data); !written) {
    zlog::Error("Failed to copy file from {} to {}: {}", source, target, written.error().Text());
    return {};
  }
  // The answer is the path below "img", not the full target, so a reader has to put the metadata
  // directory and "/img" in front again.
  return hashPath;
}

}  // namespace

std::pair<std::string, std::string> ChooseLocalArtwork(const std::vector<std::string>& names,
                                                       const std::string& fileName) {
  std::string prefix = util::GetFileNameWithoutExt(fileName);
  // The prefix ends at the first dash: "Film-2009.mkv" gives "Film". Without a dash, find returns
  // npos and substr keeps the whole name.
  prefix = prefix.substr(0, prefix.find('-'));
  const std::string lowerPrefix = util::Lower(prefix);

  std::vector<std::string> posters;
  std::vector<std::string> backdrops;
  for (const std::string& name : names) {
    const std::string lower = util::Lower(name);
    // The order of the tests matters: a name with both words, such as "fanart-poster.jpg", counts
    // as a poster only.
    if (Contains(lower, "poster")) {
      posters.push_back(name);
    } else if (Contains(lower, "backdrop") || Contains(lower, "thumb") || Contains(lower, "fanart")) {
      backdrops.push_back(name);
    } else if (Contains(lower, lowerPrefix)) {
      // Only a name with none of the keywords gets here. It may serve as either picture, so
      // "cover.png" beside "Cover.mkv" enters both lists.
      posters.push_back(name);
      backdrops.push_back(name);
    }
  }
  const std::string poster = Pick(posters, lowerPrefix);
  const std::string backdrop = Pick(backdrops, lowerPrefix);
  // Each picture stands in for the other when its own list is empty, so both are empty only when
  // no image fitted.
  return {poster.empty() ? backdrop : poster, backdrop.empty() ? poster : backdrop};
}

std::pair<std::string, std::string> GetAndCopyLocalPoster(const std::string& dir, const std::string& fileName) {
  if (!util::IsDir(dir)) {
    zlog::Error("open file dir {} err : {}", dir, "not a readable folder");
    return {};
  }
  std::vector<std::string> images;
  for (const util::FileInfo& entry : util::ListFiles(dir)) {
    if (!entry.isDir && util::IsImageFile(entry.name)) images.push_back(entry.name);
  }
  const auto [poster, backdrop] = ChooseLocalArtwork(images, fileName);
  // The two copies succeed or fail on their own. When one image serves as both, it is stored twice
  // under two guids.
  std::string posterPath = CopyIntoStore(dir, poster);
  std::string backdropPath = CopyIntoStore(dir, backdrop);
  return {std::move(posterPath), std::move(backdropPath)};
}

}  // namespace zelk::nfo
