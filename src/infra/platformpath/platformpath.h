// Fixed platform paths (service sockets, the broker socket, the cloud-drive
// mount root) keep their built-in values in production. When the environment
// variable ZELK_PLATFORM_ROOT is set, every such path is placed under that
// directory instead, so that tests and the demo run side by side against
// stand-in services. The variable is read once, on first use.
#pragma once

#include <string>
#include <string_view>

namespace zelk::platformpath {

// `fixedAbsolutePath` re-rooted under ZELK_PLATFORM_ROOT, or unchanged when the
// variable is unset or empty. Thread-safe.
std::string Path(std::string_view fixedAbsolutePath);

// The rule Path applies, with the root given: root + path for an absolute
// path ("/r" + "/run/x" = "/r/run/x"); an empty root or a relative path leaves
// the path unchanged.
std::string Reroot(std::string_view root, std::string_view fixedAbsolutePath);

}  // namespace zelk::platformpath
