// Package-internal pieces the system handlers share.
#pragma once

#include <string>

#include "infra/httpserver/context.h"
#include "internal/model/model.h"
#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::handler {

// The error's envelope.
model::Result SysFail(const zelkerror::ZelkError& error);
// Answers the envelope with HTTP 200.
void SysAnswer(httpserver::Context& c, const model::Result& result);

// The folder when it is a full path without ".." (the metadata folder the
// server deletes in and sets the permissions of), below a top-level folder,
// and neither inside nor holding a library's folder (links resolved); else
// empty.
std::string ParseMetaDirInput(const std::string& dir);

// The origin (scheme "://" host) of a Referer; *ok false when it does not
// parse.
std::string RefererOrigin(const std::string& referer, bool* ok);

// Announces the server on the local network (unless ZELK_DNSSD is "off");
// RenameAnnouncement re-registers it under a new name.
void AnnounceServer(const std::string& name, const std::string& guid);
void RenameAnnouncement(const std::string& name, const std::string& guid);

}  // namespace zelk::handler
