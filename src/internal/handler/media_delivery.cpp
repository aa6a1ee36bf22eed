#include "internal/handler/media_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "infra/clock/clock.h"
#include "infra/httpserver/file_body.h"
#include "infra/httpserver/wire.h"
#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/middleware.h"
#include "internal/manager/manager.h"
#include "internal/model/model.h"
#include "internal/model/vo/stream.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/cloudstorage/playlink.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/stream/cloudlink.h"
#include "internal/service/stream/play.h"
#include "internal/storage/user_right.h"
#include "internal/util/localhttp.h"

namespace zelk::handler {
namespace {

constexpr auto kDriveConnect = std::chrono::seconds(30);

std::string HttpDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void AnswerBare(httpserver::Context& c, int status) {
  c.String(status, "", "");
  c.Response().headers.erase("Content-Type");
  c.Abort();
}

}  // namespace

void respWithCacheControl(httpserver::Context& c) {
  c.SetHeader("Cache-Control", "max-age=31536000");
  c.SetHeader("Expires", HttpDate(clock::Now() + std::chrono::hours(24 * 365)));
}

void respBytes(httpserver::Context& c, std::string bytes, const std::string& contentType) {
  c.String(200, std::move(bytes), contentType);
}

void respOpenedFile(httpserver::Context& c, util::OpenedFile file, const std::string& contentType) {
  const std::uint64_t size = file.Size();
  if (size == 0) {
    c.String(200, "", contentType);
    return;
  }
  c.Stream(200, contentType, size, httpserver::FileBody(file.Release(), 0, size));
}

namespace {

// The client's range of the open file `fd` of `size` bytes; owns `fd`.
void RespRangeOf(httpserver::Context& c, int fd, std::uint64_t size, const std::string& what) {
  httpserver::ByteRange range{0, size == 0 ? 0 : size - 1};
  const auto outcome = httpserver::ParseRange(c.Header("Range"), size, range);
  if (outcome == httpserver::RangeOutcome::Unsatisfiable) {
    ::close(fd);
    c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    AnswerBare(c, 416);
    return;
  }
  const bool partial = outcome == httpserver::RangeOutcome::Partial;
  zlog::Debug("=== range path {} start {} end {} fileSize {}", what, range.first, range.last, size);
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("File-Size", std::to_string(size));
  if (partial) {
    c.SetHeader("Content-Range",
                "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size));
  }
  const int status = partial ? 206 : 200;
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  if (length == 0) {
    ::close(fd);
    c.String(status, "", "application/octet-stream");
    return;
  }
  c.Stream(status, "application/octet-stream", length, httpserver::FileBody(fd, range.first, length));
}

// The client's range of `opened`, or a bare 404 when it failed.
void RespOpenedOr404(httpserver::Context& c, const std::string& path, Expected<util::OpenedFile> opened) {
  if (!opened) {
    zlog::Error("failed to open file {}: {}", path, opened.error().Text());
    AnswerBare(c, 404);
    return;
  }
  RespOpenedRange(c, std::move(*opened));
}

// The local file of a media row by the client's range, as RespFileRangeV2,
// none where it lies in no folder of the row's library.
void RespMediaFileRange(httpserver::Context& c, const storage::ItemMedia& media) {
  RespOpenedOr404(c, media.Path, setting::OpenMediaFile(media.Path, media.Guid));
}

}  // namespace

void RespFileRangeV2(const std::string& path, httpserver::Context& c) {
  // Opened first and judged by what was opened: a link swapped in after the
  // row's path was checked cannot lead the read out of its library, and the
  // size is the open file's own, so a file copied over in place answers with
  // its new size at once, whatever was served of the old one.
  RespOpenedOr404(c, path, setting::OpenLibraryFile(path));
}

void RespOpenedRange(httpserver::Context& c, util::OpenedFile file) {
  const std::uint64_t size = file.Size();
  const std::string what = file.RealPath();
  RespRangeOf(c, file.Release(), size, what);
}

void RespUrlRange(httpserver::Context& c, const std::string& url,
                  const std::map<std::string, std::vector<std::string>>& headers, std::chrono::seconds stall) {
  util::Headers sent;
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    const std::string& value = values.back();
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    sent[util::CanonicalHeaderKey(name)] = value;
  }
  // The client's range and validator only; its login stays here.
  for (const char* name : {"Range", "If-Range"}) {
    const std::string value = c.Header(name);
    if (!value.empty() && value.find_first_of("\r\n") == std::string::npos) sent[name] = value;
  }
  mediasrv::UpstreamRequest up{.method = c.Method() == "HEAD" ? "HEAD" : "GET",
                               .url = url,
                               .headers = std::move(sent),
                               .reuseConnection = true,
                               .connectTimeout = kDriveConnect,
                               .stallTimeout = stall};
  mediasrv::RelayAnswer answer;
  answer.shape = [](const mediasrv::UpstreamHead& from, httpserver::Head& to) {
    to.status = static_cast<int>(from.status);
    if (from.status != 206) zlog::Warn("server returned status: {}, expected 206", from.status);
    for (const auto& [name, value] : from.headers) {
      if (!mediasrv::RelayableAnswerHeader(name) || textx::EqualsIgnoreAsciiCase(name, "Set-Cookie")) continue;
      to.headers.emplace(name, value);
    }
    if (auto type = from.ContentType(); !type.empty()) to.headers.emplace("Content-Type", type);
  };
  answer.failed = [](const std::string& why, httpserver::Head& to, std::string& out) {
    zlog::Error("request failed: {}", why);
    to.status = 502;
    out.clear();
  };
  answer.copyFailed = [](const std::string& why) { zlog::Error("copy response failed: {}", why); };
  mediasrv::Relay(c, std::move(up), std::move(answer));
  c.Abort();
}

void RespMediaRange(httpserver::Context& c, const storage::ItemMedia& media, std::chrono::seconds driveStall) {
  if (media.CloudStorageType == 0) {
    RespMediaFileRange(c, media);
    return;
  }
  const auto* user = CurrentUser(c);
  stream::LinkCaller caller{.UserGuid = user ? user->Guid : std::string()};
  auto [link, err] = stream::CheckConfigAndGetDirectLink(caller, media, std::nullopt, c.RemoteAddr(), false);
  if (err || !link) {
    zlog::Error("get direct link failed, err: {}", err ? err->Msg : std::string("no link"));
    RespMediaFileRange(c, media);
    return;
  }
  if (media.Type == 2) {
    c.JSON(200, model::NewZelkError(-5005, "Dont support .iso from cloud storage").ToJson());
    c.Abort();
    return;
  }
  std::int64_t index = 0;
  if (const std::string q = c.Query("direct_link_quality_index"); !q.empty()) {
    try {
      std::size_t used = 0;
      index = std::stoll(q, &used);
      if (used != q.size()) index = 0;
    } catch (const std::exception&) {
      index = 0;
    }
  }
  vo::StreamResp resp;
  cloudstorage::UnifiedStreamWithCloudStorage(resp, *link);
  const auto count = static_cast<std::int64_t>(resp.DirectLinkQualities.size());
  if (index < 0 || index >= count) {
    zlog::Error("range index error {} and len of quality {}", index, count);
    AnswerBare(c, 400);
    return;
  }
  RespUrlRange(c, resp.DirectLinkQualities[static_cast<std::size_t>(index)].Url, resp.Header, driveStall);
}

void RelayDiscBytes(httpserver::Context& c, const std::string& path) {
  auto handed = setting::JudgeHandOver(path, setting::HandOverGrant::Asked);
  if (!handed) return AnswerBare(c, 404);
  mediasrv::Download(c.Header("Play-Link"), *handed, c.Header("Range"), c);
}

void RangeMedia(const std::string& mediaGuid, httpserver::Context& c, std::chrono::seconds driveStall) {
  const auto* user = CurrentUser(c);
  // Only media of the libraries the user sees; the same answer as a file the
  // server may not read.
  if (!user || !storage::UserMayAccessMedia(user->Guid, mediaGuid)) {
    if (user && !storage::GetItemMediaByGuid(mediaGuid)) {
      zlog::Debug("could not find media by guid : {}", mediaGuid);
      AnswerBare(c, 404);
      return;
    }
    AnswerBare(c, 403);
    return;
  }
  auto media = manager::media::GetByMediaGuid(mediaGuid);
  if (!media) {
    const auto err = zelkerror::FromError(media.error());
    zlog::Debug("could not find media by guid {}: {}", mediaGuid, err.Msg);
    AnswerBare(c, err.Code == zelkerror::NotFound.Code ? 404 : 500);
    return;
  }
  // A library file is judged once, before the grant is asked: one leading
  // out of its library, or missing, is not there, whether or not a target
  // exists outside and whatever the grant says of it. A disc folder is
  // judged by its hand-over, a file by what was opened.
  const bool local = media->CloudStorageType == 0;
  if (local && media->Type == 2) {
    const auto judged = setting::JudgeHandOverStanding(media->Path, setting::HandOverGrant::Asked);
    if (!judged.handed) {
      // A disc that stands inside its library is refused by the grant alone.
      int status = 404;
      if (judged.standing == setting::PathStanding::Inside)
        status = judged.handed.error().Code() == zelkerror::AuthPermissionError.Code ? 403 : 500;
      return AnswerBare(c, status);
    }
    mediasrv::Download(c.Header("Play-Link"), *judged.handed, c.Header("Range"), c);
    return;
  }
  std::optional<util::OpenedFile> opened;
  if (local) {
    auto file = setting::OpenMediaFile(media->Path, media->Guid);
    if (!file) {
      zlog::Error("failed to open file {}: {}", media->Path, file.error().Text());
      AnswerBare(c, 404);
      return;
    }
    opened = std::move(*file);
  }
  if (auto s = file::CheckPathReadWithCache(media->Path); !s) {
    AnswerBare(c, zelkerror::FromError(s.error()).Code == zelkerror::AuthPermissionError.Code ? 403 : 500);
    return;
  }
  if (opened) return RespOpenedRange(c, std::move(*opened));
  RespMediaRange(c, *media, driveStall);
}

}  // namespace zelk::handler
