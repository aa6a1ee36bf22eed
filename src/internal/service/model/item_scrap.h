// The inputs the item builders share: a library's settings as the scan
// carries them, and the record that names one file (and, on a
// re-identification, the item it stands for) to a builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Only referred to here; the builders include the storage headers.
namespace zelk::storage {
struct MediaStream;
struct ItemTag;
}  // namespace zelk::storage

namespace zelk::model {

// A library's settings as handed to the scan and the builders (a copy, never
// shared). The last six come from the library's settings row and are zero
// when it has none.
struct MediaDBConfig {
  std::string Guid{};  // library guid
  std::string Path{};  // the library folder, ending in "/"
  std::string Lan{};
  std::int64_t AutoScrapSubtitle = 0;
  std::string SubtitleLan{};
  std::string Category{};  // "Others" marks a library of loose videos
  bool IncludeAdult = false;
  std::int64_t AutoProgressThumb = 0;
  std::int64_t SkipFilesize = 0;  // MiB
};

// Builder input. Each builder says which fields it reads. The lists are not
// owned: the caller keeps them alive for the call; null reads as empty.
struct ItemScrapParams {
  std::string AncestorGuid{};  // library guid
  std::string ItemGuid{};      // the item re-identified; a merge may change it
  std::string MediaGuid{};
  std::string Path{};
  std::string FileHash{};
  std::string Dir{};
  std::string Filename{};
  std::string Lan{};  // library language
  std::int64_t FileSize = 0;
  const std::vector<storage::MediaStream>* StreamList = nullptr;
  const std::vector<storage::ItemTag>* StreamTagList = nullptr;
  MediaDBConfig MediaDB{};
  bool SpecifyVideo = false;
  // A rescrape's clean slate, written in the re-identification's own
  // transaction so that a failed one leaves the item as it was: the item's
  // tags and people links go (the rebuild gives new ones), and so do these
  // stream rows (its downloaded subtitles).
  bool ClearTagsAndPeople = false;
  std::vector<std::string> DropStreams{};
};

}  // namespace zelk::model
