// Cloud-drive direct links: whether the server lets the current user play a
// drive file through its direct HTTP link, and the link itself, used by the
// prober, the stream request and the play, record, download and range
// handlers.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/mediasrv/play_records.h"
#include "internal/storage/media_file.h"

namespace zelk::stream {

inline constexpr auto kDirectLinkTimeout = std::chrono::seconds(20);
// Answer part size when the service's is below 1 MiB, in MiB.
inline constexpr std::int64_t kDefaultPartSizeMiB = 50;

// Who asks and how long they wait.
struct LinkCaller {
  std::string UserGuid{};  // empty: no user
  std::stop_token Stop{};
};

// Whether the server settings allow a direct link for the caller.
bool CheckSwitch(const LinkCaller& caller, const storage::ItemMedia& media);

// The drive's answer for the media file, a copy of its own with the part
// size in MiB. -60 when the file is not on a drive, its drive type is not
// allowed or the switch (skipped with `force`) says no; the service's error
// otherwise.
std::pair<std::optional<cloudstorage::DirectLinkResp>, std::optional<zelkerror::ZelkError>> CheckConfigAndGetDirectLink(
    const LinkCaller& caller, const storage::ItemMedia& media, const std::optional<cloudstorage::HeaderTable>& header,
    const std::string& clientAddr, bool force);

// For the prober: the URL to probe and the read details for the media
// service, or why there is none.
Expected<std::pair<std::string, mediasrv::DirectLinkInfo>> ProbeLink(const storage::ItemMedia& media);

// "Name: value\r\n" per header with a value (its first one).
std::string HeaderLines(const cloudstorage::HeaderTable& header);

}  // namespace zelk::stream
