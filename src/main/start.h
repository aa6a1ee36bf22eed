// The start-up sequence and the platform steps it runs.
#pragma once

#include <memory>
#include <string>

#include "internal/config/config.h"
#include "main/held.h"
#include "main/hooks.h"

namespace zelk::startup {

// A failure that stops start-up; carries the stack of where it was raised.
class StartupFailure : public std::runtime_error {
 public:
  explicit StartupFailure(const std::string& message);
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

// Throws StartupFailure when the step answered an error.
void CheckStep(const Status& s);

// Runs a Process made of `hooks` (Process::Run) and answers its status.
int Start(const config::FlagParams& flags, StartupHooks& hooks);

// Makes the platform RPC client with its identity and resolves the platform
// user into `platform` (bound while the caller keeps it); answers the client
// for the caller to keep (null: none). Throws StartupFailure when the
// client's application or the user fails.
std::unique_ptr<zelkrpc::BoundClient> ZelkRpcInit(const config::FlagParams& flags, StartupHooks& hooks,
                                                  Held<config::BoundPlatform>& platform);

// Agrees a lasting cache directory with the media service. Never fails.
void EnsureMediasrvCacheDir(const std::string& metaDir, StartupHooks& hooks);

}  // namespace zelk::startup
