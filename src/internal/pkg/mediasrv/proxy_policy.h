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
};

// The command to send (with "file" filled from "mediaGuid" when given), or -5
// "Permission Error".
Expected<OrderedJson> AuthorizeProxyCommand(OrderedJson command, const ProxyCaller& caller);

}  // namespace zelk::mediasrv
