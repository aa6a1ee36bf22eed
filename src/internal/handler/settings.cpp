/*
 * Keeps the handler settings bound at the moment, so that code deep in the handlers reads them
 * without being passed them; with nothing bound, readers get the defaults.
 */
#include "internal/handler/settings.h"

namespace zelk::handler {
namespace {

syncx::Bound<const HandlerSettings> boundHandlerSettings;
// What Settings() answers without a binding.
const HandlerSettings kUnboundHandlerSettings{};

}  // namespace

// multipartMemory isn't taken from the configuration: it keeps its default of 1 << 32 bytes, 4
// GiB.
HandlerSettings SettingsFromConfig(const config::ConfigData& cfg) {
  return HandlerSettings{.tokenExpire = cfg.User.TokenExpire,
                         .listLimit = cfg.ListLimit,
                         .defaultMetaDir = cfg.DefaultMetaDir,
                         .version = cfg.Version,
                         .runMode = cfg.RunMode,
                         .cacheMinutes = cfg.CacheMinutes};
}

const HandlerSettings& Settings() {
  const HandlerSettings* bound = boundHandlerSettings.Get();
  return bound ? *bound : kUnboundHandlerSettings;
}

SettingsBinding BindSettings(const HandlerSettings& settings) {
  return SettingsBinding(boundHandlerSettings, settings);
}

}  // namespace zelk::handler
