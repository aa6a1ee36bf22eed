// Which media-service commands a client may send through the pass-through.
// Playback commands are open to every user, but a command naming a file must
// name a media file the user may access (or give its "mediaGuid", which the
// server resolves); commands about the service's settings need an
// administrator; everything else is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "internal/pkg/mediasrv/play_records.h"

namespace zelk::mediasrv {

struct ProxyCaller {
  bool admin = false;
  std::function<std::optional<std::string>(const std::string& mediaGuid)> mediaPath;
  std::function<bool(const std::string& path)> mayAccessFile;
  // The name to send for a file the caller may access, or the refusal.
  std::function<Expected<std::string>(const std::string& path)> handOver;
};

// The command to send, its "file" (filled from "mediaGuid" when given)
// replaced by the name `handOver` gives; -5 "Permission Error" for what the
// caller may not do, the hand-over's refusal for a file it refuses.
Expected<OrderedJson> AuthorizeProxyCommand(OrderedJson command, const ProxyCaller& caller);

}  // namespace zelk::mediasrv
