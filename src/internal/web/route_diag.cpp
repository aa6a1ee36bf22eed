// The diagnostic routes of run mode "test". They carry no signature or login
// check, so they answer only callers on this machine: the unix socket and the
// loopback addresses. Anybody else gets what an unknown path gets.
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/middleware.h"
#include "internal/model/model.h"
#include "internal/pkg/fmonitor/monitor.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/service/search/search.h"
#include "internal/service/subtitle_extra/subtitle_extra.h"
#include "internal/storage/media_file.h"
#include "internal/web/route.h"

namespace zelk::web {
namespace {

using Json = nlohmann::ordered_json;

// Answers routes that report nothing back: the 200 says only that the handler ran to its end.
void EmptyOk(httpserver::Context& c) {
  c.String(200, "", "text/plain");
}

// The diagnostic body: a JSON object whose named members are texts (letter
// case of the names ignored); none when it is anything else.
std::optional<std::map<std::string, std::string>> DiagTexts(httpserver::Context& c,
                                                            std::initializer_list<const char*> names) {
  // Parsing accepts JSON objects only, so a missing or unreadable body and a top-level array or
  // number all come back as nullopt, which the routes answer with a bare 500.
  auto body = c.Body();
  if (!body) return std::nullopt;
  auto j = jsonx::ParseClient(*body);
  if (!j || !j->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const char* name : names) {
    const nlohmann::json* v = jsonx::FindCi(*j, name);
    // An absent or null member is left out of the map, not refused: a body with path null gives an
    // empty map. A value of another type, such as path 5, voids the whole body even if the other
    // members are fine.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    // The key is the spelling from names, not the one the client sent, so a caller can look up
    // "FileHash" even when the body said "filehash".
    out[name] = v->get<std::string>();
  }
  return out;
}

// Builds the figures from glibc's mallinfo2, in whole KiB. Members with no counterpart there stay
// at 0, so a reader still finds each key with an integer in it.
Json MemStats() {
  const struct mallinfo2 m = ::mallinfo2();
  const auto kb = [](std::size_t bytes) { return static_cast<std::int64_t>(bytes / 1024); };
  // Blocks that malloc gets by mmap are counted in hblkhd and not in arena or uordblks, so both
  // sums add it. With an arena of 1048576 bytes and 2097152 mapped bytes, HeapSys is 3072.
  const std::size_t heapSys = m.arena + m.hblkhd;
  return Json{{"Alloc", kb(m.uordblks + m.hblkhd)},
              {"TotalAlloc", kb(m.uordblks + m.hblkhd)},
              {"Sys", kb(heapSys)},
              {"Lookups", 0},
              {"Mallocs", 0},
              {"Frees", 0},
              {"HeapAlloc", kb(m.uordblks + m.hblkhd)},
              {"HeapSys", kb(heapSys)},
              {"HeapIdle", kb(m.fordblks)},
              {"HeapInuse", kb(m.uordblks + m.hblkhd)},
              {"HeapReleased", kb(m.keepcost)},
              {"HeapObjects", 0},
              {"StackInuse", 0},
              {"StackSys", 0},
              {"MSpanInuse", 0},
              {"MSpanSys", 0},
              {"MCacheInuse", 0},
              {"MCacheSys", 0},
              {"BuckHashSys", 0},
              {"GCSys", 0},
              {"OtherSys", kb(m.hblkhd)},
              {"NextGC", 0},
              {"LastGC", 0},
              {"PauseTotalNs", 0}};
}

// No result becomes JSON null. Movie and Episode are added only when set, so a client must test
// for the key and not expect a null there.
Json ScrapJson(const std::optional<cloud::ScrapResult>& r) {
  if (!r) return nullptr;
  Json j{{"ItemGuid", r->ItemGuid}, {"ItemType", r->ItemType}};
  if (r->Movie) j["Movie"] = Json{{"zelk_id", r->Movie->zelk_id}, {"language", r->Movie->language}};
  if (r->Episode) {
    j["Episode"] = Json{{"zelk_id", r->Episode->zelk_id},
                        {"name", r->Episode->name},
                        {"season_number", r->Episode->season_number},
                        {"episode_number", r->Episode->episode_number}};
  }
  return j;
}

}  // namespace

// Connections from a listener other than Tcp count as local without a look at the address. The
// last prefix covers IPv4 loopback callers seen through an IPv6 socket, such as ::ffff:127.0.0.1.
bool IsLocalPeer(const httpserver::Context& c) {
  if (c.From() != httpserver::Listener::Tcp) return true;
  const std::string& a = c.RemoteAddr();
  return a.starts_with("127.") || a == "::1" || a.starts_with("::ffff:127.");
}

void RegisterTestRoutes(const httpserver::Group& v) {
  // Runs ahead of each route in the group. A local caller just falls through to the route's
  // handler; for others Abort must follow the fallback answer, or the handler would still run.
  httpserver::Group test = v.Sub("/api/v1/test", {[](httpserver::Context& c) {
                                   if (IsLocalPeer(c)) return;
                                   ApiFallback(c);
                                   c.Abort();
                                 }});
  test.GET("/monitors", {[](httpserver::Context& c) {
             // Starts as an array, not a default value, so that data is [] and not null when there
             // is no folder monitor, no current one, or nothing watched.
             Json list = Json::array();
             if (auto* control = service::FolderMonitor()) {
               if (auto* monitor = control->Current()) {
                 for (const auto& d : monitor->ListDescriptors()) list.push_back(d);
               }
             }
             c.JSON(200, model::Success(std::move(list)).ToJson());
           }});
  test.GET("/extractSubtitle", {[](httpserver::Context& c) {
             subtitle_extra::ScanAll();
             EmptyOk(c);
           }});
  // The outcome of the index call is dropped here and in /rebuildindex, so a failure doesn't show
  // in the answer.
  test.POST("/delindex", {[](httpserver::Context& c) {
              (void)search::DelAllIndex();
              EmptyOk(c);
            }});
  test.POST("/rebuildindex", {[](httpserver::Context& c) {
              (void)search::RebuildIndex();
              EmptyOk(c);
            }});
  test.POST("/gc", {[](httpserver::Context& c) {
              auto body = DiagTexts(c, {"path", "ancestor"});
              if (!body) return c.String(500, "", "text/plain");
              // The lookups use operator[], which puts in an empty text for a member the client
              // left out. Whether media was found shows only in the debug log; the answer is the
              // same either way.
              if (auto media = storage::GetItemMediaByPath((*body)["path"], (*body)["ancestor"])) {
                zlog::Debug("media is not nil, {} {}", media->Guid, media->Path);
              } else {
                zlog::Debug("media is nil");
              }
              EmptyOk(c);
            }});
  // malloc_trim(0) hands free heap memory back to the system and keeps no spare room at the top of
  // the heap.
  test.POST("free", {[](httpserver::Context& c) {
              ::malloc_trim(0);
              EmptyOk(c);
            }});
  test.GET("/menstats", {[](httpserver::Context& c) { c.JSON(200, model::Success(MemStats()).ToJson()); }});
  test.POST("/scrap", {[](httpserver::Context& c) {
              auto body = DiagTexts(c, {"FileHash", "Path", "Filename", "Lan"});
              if (!body) return c.String(500, "", "text/plain");
              // Runs the scrape within the request and returns what it found; members missing from
              // the body are passed as empty texts.
              auto result = service::ScrapByFileHashAndPath((*body)["FileHash"], (*body)["Path"], (*body)["Filename"],
                                                            (*body)["Lan"], clouditem::NfoReq{}, true);
              c.JSON(200, model::Success(ScrapJson(result)).ToJson());
            }});
}

}  // namespace zelk::web
