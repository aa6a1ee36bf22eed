// Byte delivery of the application API: whole files and buffers, ranged
// reads of media files (local, through a cloud drive's direct link, or a
// Blu-ray folder through the media service), the long-lived cache headers
// of images. These answer with raw HTTP statuses, not the Result envelope,
// except where noted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/httpserver/context.h"
#include "internal/storage/media_file.h"
#include "internal/util/opened_file.h"

namespace zelk::handler {

// "Cache-Control" "max-age=31536000" and "Expires" a year from now.
void respWithCacheControl(httpserver::Context& c);
// 200 with `bytes` as the body.
void respBytes(httpserver::Context& c, std::string bytes, const std::string& contentType);
// 200 with the opened file streamed from its descriptor, its size taken
// from the descriptor.
void respOpenedFile(httpserver::Context& c, util::OpenedFile file, const std::string& contentType);

// A local file by the client's Range header: 206 with "Content-Range",
// "File-Size" and the bytes asked for (an end past the file is shortened, a
// suffix range is the file's last bytes); without a usable Range the whole
// file with 200; 416 for a range past the end. 404 for a missing file or a
// folder or a file outside its library. The size is the opened file's at
// the time of the request.
void RespFileRangeV2(const std::string& path, httpserver::Context& c);
// The same for a file already opened and checked, its size taken from the
// descriptor.
void RespOpenedRange(httpserver::Context& c, util::OpenedFile file);

// Relays the client's range of a remote file (a cloud drive's direct link)
// with the drive's own headers: the remote's status, its headers minus
// framing, hop-by-hop and cookie headers, and its body as the client takes
// it. 502 when the remote cannot be reached; a remote that stops sending
// for `stall` is cut, and with it the client's connection.
inline constexpr std::chrono::seconds kDriveStall{30};
void RespUrlRange(httpserver::Context& c, const std::string& url,
                  const std::map<std::string, std::vector<std::string>>& headers,
                  std::chrono::seconds stall = kDriveStall);

// The ranged answer of a media row: a local file (as RespFileRangeV2, and
// 404 where it lies in no folder of the row's library), a cloud-drive file
// through the direct link of query "direct_link_quality_index" (400 for an
// index out of range; the mounted file when no link can be had), -5005 in
// the Result envelope for a Blu-ray folder on a cloud drive. A drive that
// stops sending for `driveStall` is cut.
void RespMediaRange(httpserver::Context& c, const storage::ItemMedia& media, std::chrono::seconds driveStall);

// A disc folder or image of a library relayed from the media service's
// download with the "Play-Link" and "Range" headers, under the name judged at
// this hand-over (setting::JudgeHandOver); a path that leads out of its
// library, or that no library holds, gets a bare 404 and nothing reaches the
// media service.
void RelayDiscBytes(httpserver::Context& c, const std::string& path);

// The media route: the media row of `mediaGuid` for the current user (403
// without access to its library or when the server may not read it, 404
// when missing, 500 on a lookup failure). A library file is judged once per
// request, before the grant is asked, so that one leading out of its
// library, or lying in no folder of it, is 404 whatever its target: a
// Blu-ray folder by its hand-over (as RelayDiscBytes), a file by what was
// opened (as RespFileRangeV2), which is then served; a cloud-drive file
// through RespMediaRange. Needs CheckLogin before it.
void RangeMedia(const std::string& mediaGuid, httpserver::Context& c, std::chrono::seconds driveStall);

}  // namespace zelk::handler
