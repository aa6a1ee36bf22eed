// The record the scan hands to the item builders for one media file, and the
// copy of its library's settings that rides along with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/service/model/item_scrap.h"
#include "internal/util/files.h"

namespace zelk::common {

// A library's settings as the builders see them (the builders' inputs share
// the one record).
using MediaDBConfig = model::MediaDBConfig;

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
