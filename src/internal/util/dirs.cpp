/*
 * Creates directories on demand but refuses to do so on a volume whose root is missing.
 * CheckAndMkdir derives that root from the path text alone and then asks the file system about it.
 */
#include "internal/util/dirs.h"

#include <sys/stat.h>

#include <cctype>

#include "infra/filex/filex.h"
#include "infra/zlog/zlog.h"

namespace zelk::util {

bool PathNotExist(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0;
}

std::string VolumeRoot(std::string_view path) {
  constexpr std::string_view prefix = "/vol";
  if (!path.starts_with(prefix)) return {};
  std::size_t i = prefix.size();
  std::size_t digits = i;
  while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i]))) ++i;
  // Needs a digit and a closing slash: "/vol1/media" gives "/vol1/", while "/vol1" and
  // "/volume1/x" give nothing.
  if (i == digits || i >= path.size() || path[i] != '/') return {};
  return std::string(path.substr(0, i + 1));
}

Status CheckAndMkdir(const std::string& dir) {
  if (dir.empty()) return Fail("dir is empty");
  if (!PathNotExist(dir)) return {};
  // Must precede the creation: AutoCreateParent would otherwise make the missing root as a plain
  // folder.
  if (std::string root = VolumeRoot(dir); !root.empty() && PathNotExist(root)) {
    zlog::Error("vol dir {} not exist", root);
    return Fail("vol dir " + root + " not exist");
  }
  filex::CreateOptions options;
  options.DPerm = 0700;
  options.AutoCreateParent = true;
  options.ParentPerm = 0700;
  if (auto s = filex::CreateDir(dir, options); !s) {
    zlog::Error("create dir {} error : {}", dir, s.error().Text());
    return s;
  }
  return {};
}

}  // namespace zelk::util
