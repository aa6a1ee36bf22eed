/*
 * Decides whether a cloud-drive file may be handed out as a direct link and fetches that link from
 * the drive service. A request passes the drive-type checks, then the server switch unless it is
 * forced, and only then reaches the cached lookup, so a refused one costs no drive call. What
 * comes back is either an answer or an error, never both. The prober takes the same path, forced
 * and without a user, and reshapes the answer for the media service.
 */
#include "internal/service/stream/cloudlink.h"

#include <set>

#include "infra/zlog/zlog.h"
#include "internal/manager/manager.h"
#include "internal/service/auth/auth.h"
#include "internal/service/stream/stream.h"

namespace zelk::stream {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
const std::set<std::int64_t> kAllowedDriveTypes = {1, 2, 3, 4, 5};

}  // namespace

// An unset enable flag counts as 0, and unreadable server info or an unset level also refuses. Any
// level other than 0 admits every caller, even one without a user.
bool CheckSwitch(const LinkCaller& caller, const storage::ItemMedia& /*media*/) {
  auto info = manager::server::Get();
  if (!info) {
    StreamLog().Error("failed to get server info: {}", info.error().Text());
    return false;
  }
  if (info->DirectLinkEnable.value_or(0) != 1) {
    StreamLog().Debug("cloud storage direct link is not enabled");
    return false;
  }
  if (!info->DirectLinkAllowedLevel) {
    StreamLog().Debug("direct link allowed level is not set");
    return false;
  }
  if (*info->DirectLinkAllowedLevel != 0) return true;
  // Level 0: administrators only.
  if (!caller.UserGuid.empty() && auth::IsAdmin(caller.UserGuid)) return true;
  StreamLog().Debug("direct link is not allowed for user: {}", caller.UserGuid);
  return false;
}

std::pair<std::optional<cloudstorage::DirectLinkResp>, std::optional<zelkerror::ZelkError>> CheckConfigAndGetDirectLink(
    const LinkCaller& caller, const storage::ItemMedia& media, const std::optional<cloudstorage::HeaderTable>& header,
    const std::string& clientAddr, bool force) {
  if (media.CloudStorageType == 0) return {std::nullopt, zelkerror::NotSupported};
  const auto log = StreamLog().WithField("ip", clientAddr);
  log.Debug("get direct link start");
  // Logs the end on whichever return is taken. It refers to `log`, so it must be declared after it
  // and is destroyed before it.
  struct End {
    const zlog::Entry& log;
    ~End() { log.Debug("get direct link end"); }
  } end{log};
  if (!kAllowedDriveTypes.contains(media.CloudStorageType)) {
    log.Debug("cloud storage type is not allowed: {}", media.CloudStorageType);
    return {std::nullopt, zelkerror::NotSupported};
  }
  // `force` skips only the switch; the drive-type checks above still apply.
  if (!force && !CheckSwitch(caller, media)) {
    log.Debug("cloud storage direct link is not enabled or not allowed");
    return {std::nullopt, zelkerror::NotSupported};
  }
  // The drive service call is bounded by its own 20 s-or-less client time-out.
  auto shared =
      cloudstorage::TryGetDirectLink(media.Path, header, clientAddr,
                                     cloudstorage::CloudStorageMeta{.MountPath = media.MountPath,
                                                                    .Fid = media.Fid,
                                                                    .PickCode = media.PickCode,
                                                                    .CloudStorageType = media.CloudStorageType,
                                                                    .ContentHash = {},
                                                                    .PathInDav = {}});
  if (!shared) {
    log.Debug("failed to get cloud storage link: {}", shared.error().Text());
    const Error& e = shared.error();
    return {std::nullopt, zelkerror::ZelkError{e.Code(), e.Text()}};
  }
  // The cached answer keeps the byte count; each caller converts its own copy.
  cloudstorage::DirectLinkResp resp = **shared;
  if (resp.FileLinkInfo) {
    // Whole MiB, rounded down: 10485759 bytes give 9, while 524288 give 0 and so the default of
    // 50. Converting the shared answer in place would divide again on the next call: 10, then 0,
    // then 50.
    const std::int64_t mib = resp.FileLinkInfo->PartSize / kMiB;
    resp.FileLinkInfo->PartSize = mib == 0 ? kDefaultPartSizeMiB : mib;
  }
  return {std::move(resp), std::nullopt};
}

// Cookie with values c=1 and c=2 yields only "Cookie: c=1\r\n"; a header without values yields no
// line.
std::string HeaderLines(const cloudstorage::HeaderTable& header) {
  std::string out;
  for (const auto& [name, values] : header)
    if (!values.empty()) out += name + ": " + values.front() + "\r\n";
  return out;
}

Expected<std::pair<std::string, mediasrv::DirectLinkInfo>> ProbeLink(const storage::ItemMedia& media) {
  // The media guid stands where other callers pass a client address. Once `err` is empty, `resp`
  // holds a value.
  auto [resp, err] = CheckConfigAndGetDirectLink(LinkCaller{}, media, std::nullopt, media.Guid, true);
  if (err) return std::unexpected(Error::Zelk(err->Code, err->Msg));
  if (!resp->FileLinkInfo) return std::unexpected(Error::Plain("no file link"));
  return std::pair{resp->FileLinkInfo->Url, mediasrv::DirectLinkInfo{.Header = HeaderLines(resp->FileLinkInfo->Header),
                                                                     .FileSize = media.Size,
                                                                     .RangeSize = kDirectLinkRangeSize}};
}

}  // namespace zelk::stream
