// The media-file hash that identifies a video to the metadata service, and
// the largest video of a disc folder (a folder that plays as one title).
#pragma once

#include <cstdint>
#include <string>

#include "infra/errors/errors.h"

namespace zelk::util {

// Bytes read at each end of the file.
inline constexpr std::int64_t kHashBlockSize = 65536;

// The hash of an open file of S >= 65536 bytes: the first and the last 65536
// bytes (overlapping when S < 131072) read as little-endian 64-bit words,
// summed with wrap-around, plus S. Fails with "File is too small" below 65536
// bytes and "Invalid read <n>" when a block comes back short.
Expected<std::uint64_t> HashFile(int fd);

// The hash of the file at `path` in lower-case hexadecimal without leading
// zeros. Errors: "empty" for an empty path, "file not exist", or HashFile's.
Expected<std::string> GetBlockHash(const std::string& path);

struct LargestVideo {
  std::string path;
  std::int64_t size = 0;
  // Sum of the sizes of the files that in turn became the largest during the
  // walk: the size reported for a disc folder.
  std::int64_t chainSize = 0;
};

// Walks `dir` in lexical order without following links, skipping entries
// that cannot be read, to its largest regular video file (of equal sizes the
// first wins; empty files never qualify). `label` prefixes the log lines
// ("bdmv " for disc-folder hashing). Fails with "no video file".
Expected<LargestVideo> FindLargestVideo(const std::string& dir, std::string_view label = "");

// The path and size of the largest video file below `dir`.
Expected<std::pair<std::string, std::int64_t>> GetDirMaxFilePathAndSize(const std::string& dir);

}  // namespace zelk::util
