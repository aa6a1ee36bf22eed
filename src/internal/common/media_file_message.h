// The record the scan hands to the item builders for one media file, and the
// copy of its library's settings that rides along with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/util/files.h"

namespace zelk::common {

// A library's settings as the builders see them; zeros where the library has
// no settings row.
struct MediaDBConfig {
  std::string Guid{};
  std::string Path{};  // the library folder, ending in "/"
  std::string Lan{};
  std::int64_t AutoScrapSubtitle = 0;
  std::string SubtitleLan{};
  std::string Category{};  // "Others" marks a library of loose videos
  bool IncludeAdult = false;
  std::int64_t AutoProgressThumb = 0;
  std::int64_t SkipFilesize = 0;  // MiB
};

struct MediaFileMessage {
  std::string Path{};  // the file, or the folder holding "BDMV" for a Blu-ray folder
  util::FileInfo FileInfo{};
  std::int64_t Size = 0;
  std::string FileHash{};  // empty until the hash is needed
  std::string MdbGuid{};
  std::string Lan{};
  MediaDBConfig MediaDB{};
  std::int64_t RecognitionStatus = 0;
  std::optional<cloudstorage::CloudStorageMeta> CloudStorage{};
};

}  // namespace zelk::common
