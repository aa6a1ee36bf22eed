/*
 * Computes a short fingerprint of a media file from its two ends and its length, and finds the
 * largest video in a folder tree. GetBlockHash opens the path and owns the descriptor, while
 * HashFile only reads from it. The folder search recurses with one running best shared by all
 * levels, so its result depends on the order of visits.
 */
#include "internal/util/filehash.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/util/dirs.h"
#include "internal/util/paths.h"

namespace zelk::util {

namespace {

// Sum of the block's words, read as explicit little-endian so the hash does
// not depend on the host's byte order.
std::uint64_t SumWords(const unsigned char* p, std::size_t size) {
  std::uint64_t sum = 0;
  // Bytes after the last full word would be left out. A block of 65536 bytes divides evenly into
  // 8192 words.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | p[i + static_cast<std::size_t>(b)];
    sum += word;
  }
  return sum;
}

// Reads at absolute offsets, so the descriptor's own position neither matters nor moves. A read
// may return less than asked for, hence the loop.
Expected<std::uint64_t> ReadBlockSum(int fd, off_t offset) {
  std::array<unsigned char, kHashBlockSize> block{};
  std::size_t got = 0;
  while (got < block.size()) {
    ssize_t n = ::pread(fd, block.data() + got, block.size() - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;  // the file shrank
    got += static_cast<std::size_t>(n);
  }
  if (got < block.size()) return Fail(fmt::format("Invalid read {}", got));
  return SumWords(block.data(), block.size());
}

void Walk(const std::string& dir, LargestVideo& best) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return;  // unreadable entries are skipped
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Closed before descending, so deep trees do not hold one open directory per level.
  d.reset();
  // readdir promises no order. Sorting by bytes fixes which of two equal files wins and what
  // chainSize adds up to.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(path, best);
      continue;
    }
    // Only regular files: a link could lead out of the folder, and its own
    // size says nothing about a video.
    if (!S_ISREG(st.st_mode) || !IsVideoFile(path)) continue;
    // Strictly larger, so the first of equal files stays. Sizes 100, 300, 200 give a chainSize of
    // 400.
    if (st.st_size > best.size) {
      best.path = path;
      best.size = st.st_size;
      best.chainSize += st.st_size;
    }
  }
}

}  // namespace

Expected<std::uint64_t> HashFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(std::string("stat: ") + std::strerror(errno));
  const std::int64_t size = st.st_size;
  // Also keeps the tail offset below from going negative.
  if (size < kHashBlockSize) return Fail("File is too small");
  auto head = ReadBlockSum(fd, 0);
  if (!head) return Fail(head.error());
  // For 100000 bytes the tail starts at 34464, so 31072 bytes count twice.
  auto tail = ReadBlockSum(fd, static_cast<off_t>(size - kHashBlockSize));
  if (!tail) return Fail(tail.error());
  return *head + *tail + static_cast<std::uint64_t>(size);
}

Expected<std::string> GetBlockHash(const std::string& path) {
  if (path.empty()) return Fail("empty");
  if (PathNotExist(path)) return Fail("file not exist");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  // HashFile leaves the descriptor open, so it is closed here before the result is examined,
  // whether or not hashing failed.
  auto hash = HashFile(fd);
  ::close(fd);
  if (!hash) return Fail(hash.error());
  return fmt::format("{:x}", *hash);
}

Expected<LargestVideo> FindLargestVideo(const std::string& dir, std::string_view label) {
  LargestVideo best;
  // Drops one trailing "/" so that joined paths do not double it. "/" itself stays, and Walk
  // handles it.
  std::string root = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
  Walk(root, best);
  // An unreadable `dir` ends here as well, since Walk reports no errors.
  if (best.path.empty()) {
    zlog::Error("walk {}dir {} has no video file", label, dir);
    return Fail("no video file");
  }
  zlog::Debug("{}max file path is : {}", label, best.path);
  return best;
}

Expected<std::pair<std::string, std::int64_t>> GetDirMaxFilePathAndSize(const std::string& dir) {
  auto best = FindLargestVideo(dir);
  if (!best) return Fail(best.error());
  return std::pair{best->path, best->size};
}

}  // namespace zelk::util
