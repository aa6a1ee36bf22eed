#include "infra/platformpath/platformpath.h"

#include <cstdlib>

namespace zelk::platformpath {

std::string Reroot(std::string_view root, std::string_view fixedAbsolutePath) {
  if (root.empty() || !fixedAbsolutePath.starts_with('/')) return std::string(fixedAbsolutePath);
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (root == "/") return std::string(fixedAbsolutePath);
  std::string out(root);
  out += fixedAbsolutePath;
  return out;
}

std::string Path(std::string_view fixedAbsolutePath) {
  // Read once: the environment does not change under a running server, and
  // getenv is not safe against a concurrent setenv.
  static const std::string root = [] {
    const char* v = std::getenv("ZELK_PLATFORM_ROOT");
    return std::string(v ? v : "");
  }();
  return Reroot(root, fixedAbsolutePath);
}

}  // namespace zelk::platformpath
