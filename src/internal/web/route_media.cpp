// The media routes (ranged reads, the media service's relay) and the image
// routes of the system group.
#include <charconv>
#include <filesystem>

#include "infra/httpserver/wire.h"
#include "infra/middleware/middleware.h"
#include "internal/handler/media_delivery.h"
#include "internal/handler/media_image.h"
#include "internal/handler/middleware.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/service/progress_thumb/progress_thumb.h"
#include "internal/util/paths.h"
#include "internal/web/route.h"
#include "internal/web/static_files.h"

namespace zelk::web {
namespace {

// The whole text has to be a number that fits an int: "12px", "+5" and " 7" fail. A failure may
// still have written to out, as "12px" leaves 12 there, so callers must not use out after false.
bool MediaParamNumber(const std::string& text, int& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

void MediaBare(httpserver::Context& c, int status) {
  c.String(status, "", "");
  // Has to come after String, which fills in the response; the header is dropped so that the bare
  // status carries no type.
  c.Response().headers.erase("Content-Type");
  c.Abort();
}

// Serves one progress-thumbnail file: no folder listings, nothing outside
// the media file's own thumbnail folder.
void ProgressThumbImg(httpserver::Context& c) {
  const std::string path = c.Param("fileHashPath");
  // Checks the path piece by piece, so ".." is refused wherever it stands as a whole segment,
  // while a name such as "a..b" passes. A trailing slash leaves rest empty and ends the loop.
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return MediaBare(c, 400);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view rel = path;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // The first segment names the media file's folder and the remainder the file in it:
  // "/abc/10.jpg" gives "abc" and "10.jpg". A path with just one segment is answered 404.
  const auto slash = rel.find('/');
  if (slash == std::string_view::npos) return MediaBare(c, 404);
  auto dir = progress_thumb::GetFullDir(std::string(rel.substr(0, slash)));
  if (!dir) return MediaBare(c, 404);
  const std::string file = util::JoinInside(*dir, rel.substr(slash + 1));
  // Checked against the thumbnail root: a hash folder that is itself a link
  // leading elsewhere serves nothing.
  const std::string root = std::filesystem::path(*dir).parent_path().string();
  // An empty file means the join was refused. ServeFile answers by itself on success, so the 404
  // is written only when it reports false.
  if (file.empty() || !ServeFile(c, root, file)) MediaBare(c, 404);
}

}  // namespace

// A missing w or h keeps the default, but a malformed or negative one fails the request.
Expected<ImgParams> getImgParams(const httpserver::Context& c, const std::string& paramName) {
  ImgParams p;
  if (const std::string w = c.Query("w"); !w.empty() && (!MediaParamNumber(w, p.Width) || p.Width < 0)) {
    return zelk::Fail("width error");
  }
  if (const std::string h = c.Query("h"); !h.empty() && (!MediaParamNumber(h, p.Height) || p.Height < 0)) {
    return zelk::Fail("height error");
  }
  // Quality never fails a request: a missing, malformed or zero q becomes -1. The reset also
  // clears the 80 that "80%" would leave behind.
  if (!MediaParamNumber(c.Query("q"), p.Quality) || p.Quality == 0) p.Quality = -1;
  p.File = c.Param(paramName);
  if (p.File.empty() || p.File.ends_with('/')) return zelk::Fail("file error");
  return p;
}

void mediaRoute(const httpserver::Group& v, handler::HandlerState& state) {
  // Players fetch playlists and segments by URL, without a token.
  v.GET("/media/*path", {mediasrv::ProxyStream});
  httpserver::Group media = v.Sub("/api/v1/media", {handler::CheckLogin});
  media.GET("/range/:guid", {[&state](httpserver::Context& c) {
              // The query's range is encoded once more by the apps.
              if (const std::string range = c.Query("range"); !range.empty()) {
                // Both query values are copied into the request headers before RangeMedia gets the
                // context, and a range in the query replaces the Range header the client sent.
                c.SetRequestHeader("Range", httpserver::wire::Decode(range, true));
              }
              if (const std::string link = c.Query("playlink"); !link.empty()) {
                c.SetRequestHeader("Play-Link", link);
              }
              handler::RangeMedia(c.Param("guid"), c, state.Options().driveStall);
            }});
  media.GET("/list/:guid", {[](httpserver::Context& c) { c.String(200, "", ""); }});
}

void mediaImageRoutes(const httpserver::Group& v, handler::HandlerState& state) {
  // The group has no checks of its own, so an image route added here must bring its login check
  // along.
  httpserver::Group sys = v.Sub("/api/v1/sys");
  sys.GET("/img/*file", {handler::CheckLoginWithStaticRes(state.UserAgents()), [&state](httpserver::Context& c) {
                           auto p = getImgParams(c, "file");
                           if (!p) return handler::respInvalidParams(c);
                           handler::ResizeImage(state, p->Width, p->Height, p->Quality, p->File, c);
                         }});
  sys.GET("/rimg/:file",
          {handler::CheckLoginWithStaticRes(state.UserAgents()), [](httpserver::Context& c) {
             // The value of p is tested first, since File can be read only on success. The set of
             // refused characters is built with its length, 3, because a plain C string would end
             // before the NUL and let that character through. The leading slash is added after the
             // check.
             auto p = getImgParams(c, "file");
             // The name goes into the metadata service's address: one plain name only.
             if (!p || p->File == ".." || p->File.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
               return handler::respInvalidParams(c);
             }
             handler::ResizeImageWithoutStorage(p->Width, p->Height, p->Quality, "/" + p->File, c);
           }});
  sys.GET("/progressThumb/*fileHashPath", {handler::CheckLoginWithStaticRes(state.UserAgents()), ProgressThumbImg});
}

}  // namespace zelk::web
