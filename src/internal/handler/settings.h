// The configuration values the request handlers read. The process hands its
// own to the handler state (HandlerOptions::settings), which binds them for
// its lifetime; the free functions deep in the handlers (the login check's
// token lifetime, a list page's size) read the bound ones through
// Settings(). Tests put the values they need in the options of the state
// they build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "infra/syncx/bound.h"
#include "internal/config/config.h"

namespace zelk::handler {

struct HandlerSettings {
  // Seconds without activity that end a login; not positive: 30 days.
  std::int64_t tokenExpire = 0;
  // A list page's size where the request names none; not positive: 500.
  std::int64_t listLimit = 0;
  // The metadata folder an initialisation that names none uses; its volume
  // is the default one.
  std::string defaultMetaDir;
  // The server's version, as the version route answers it.
  std::string version;
  // The run mode; "test" adds the diagnostic routes.
  std::string runMode;
  // `cache_minutes`: how long the answers kept for that many minutes live;
  // 0 takes the process cache's default, a negative value keeps them until
  // they are dropped.
  std::int64_t cacheMinutes = 0;
  // The in-memory limit of a multipart form's other fields (the engine's
  // maxMultipartMemory).
  std::size_t multipartMemory = std::size_t{1} << 32;
};

HandlerSettings SettingsFromConfig(const config::ConfigData& cfg);

// The settings bound now; HandlerSettings{} without a binding.
const HandlerSettings& Settings();

// Binds `settings` for the binding's lifetime (bindings nest, syncx::Bound).
using SettingsBinding = syncx::Bound<const HandlerSettings>::Binding;
SettingsBinding BindSettings(const HandlerSettings& settings);

}  // namespace zelk::handler
