// The "/server" routes: the server settings and the pickers of volumes,
// GPUs and folders.
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infra/jsonx/jsonx.h"
#include "infra/workerpool/pool.h"
#include "infra/zelkrpc/api.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/server/server.h"
#include "internal/config/config.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/settings.h"
#include "internal/handler/sys.h"
#include "internal/handler/sys_internal.h"
#include "internal/manager/manager.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mediasrv/service_settings.h"
#include "internal/pkg/storage_pool/storage_pool.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/scan_2_monitor.h"
#include "internal/service/search/search.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/server_row.h"
#include "internal/util/dirs.h"
#include "internal/util/file.h"

namespace zelk::manager {

// The request's reader, beside the record so that the JSON reader finds it.
void ReadJson(jsonx::Reader& r, MediaServerInfo& q);
// Reads and changes the server's settings and supplies the lists that the settings pages choose
// from. An update is decoded by ReadJson, then DoUpdateServer works under the caller's mutex on a
// local copy of the server row: it validates, applies folder and decoding choices to the media
// service, saves the row, and refreshes whatever depends on it. UpdateServer turns the resulting
// Status into the envelope. The other handlers each query one source and shape the answer as JSON,
// without touching the row.
void ReadJson(jsonx::Reader& r, MediaServerInfo& q) {
  r.Field("guid", q.Guid)
      .Field("name", q.Name)
      .Field("lan", q.Lan)
      .Field("file_monitor", q.FileMonitor)
      .Field("region", q.Region)
      .Field("gpu_acc", q.GpuAcc)
      .Field("gpu_prefer", q.GpuPrefer)
      .Field("cpu_allow_decoding", q.CpuAllowDecoding)
      .Field("meta_dir", q.MetaDir)
      .Field("meta_dir_vol_index", q.MetaDirVolIndex)
      .Field("mediasrv_cache_dir", q.MediasrvCacheDir)
      .Field("mediasrv_cache_vol_index", q.MediasrvCacheVolIndex)
      .Field("direct_link_enable", q.DirectLinkEnable)
      .Field("direct_link_allowed_level", q.DirectLinkAllowedLevel);
}

}  // namespace zelk::manager

namespace zelk::handler {
namespace {

using Json = nlohmann::ordered_json;
using zelkrpc::HardwareVolInfoResp;

Json OptionalNumber(const std::optional<std::int64_t>& v) {
  // Null marks a value that was not set, which must stay distinct from 0 because 0 is a valid
  // setting for both direct link fields.
  return v ? Json(*v) : Json(nullptr);
}

Json ServerInfoJson(const manager::MediaServerInfo& s) {
  return Json{{"guid", s.Guid},
              {"name", s.Name},
              {"lan", s.Lan},
              {"file_monitor", s.FileMonitor},
              {"region", s.Region},
              {"gpu_acc", s.GpuAcc},
              {"gpu_prefer", s.GpuPrefer},
              {"cpu_allow_decoding", s.CpuAllowDecoding},
              {"meta_dir", s.MetaDir},
              {"meta_dir_vol_index", s.MetaDirVolIndex},
              {"mediasrv_cache_dir", s.MediasrvCacheDir},
              {"mediasrv_cache_vol_index", s.MediasrvCacheVolIndex},
              {"direct_link_enable", OptionalNumber(s.DirectLinkEnable)},
              {"direct_link_allowed_level", OptionalNumber(s.DirectLinkAllowedLevel)}};
}

// The volumes by number; none (logged) when the platform does not answer.
std::optional<std::map<std::int64_t, HardwareVolInfoResp>> VolumesByIndex() {
  auto vols = zelkrpc::ComZelkSysinfoApi().GetAllVolsInfo();
  if (!vols) {
    zlog::Error("get all vols info error : {}", vols.error().Text());
    // No value means the query failed, which DoUpdateServer answers with ZelkRpcError; an empty
    // map would instead make each chosen volume look unknown.
    return std::nullopt;
  }
  std::map<std::int64_t, HardwareVolInfoResp> byIndex;
  // If two volumes carried the same index, emplace would keep the first.
  for (const auto& v : vols->Vols) byIndex.emplace(v.Index, v);
  return byIndex;
}

bool VolumeUsable(const std::map<std::int64_t, HardwareVolInfoResp>& vols, std::int64_t index) {
  auto it = vols.find(index);
  // An unknown index and a volume in any state other than 0 are refused alike.
  return it != vols.end() && it->second.State == 0;
}

Status ValidDirectLinks(const MediaServerInfoReq& req) {
  // An absent field passes and later leaves the stored value alone; a present one must be 0 or 1,
  // so 2 is refused.
  if (req.DirectLinkEnable && *req.DirectLinkEnable != 0 && *req.DirectLinkEnable != 1) {
    return std::unexpected(Error(zelkerror::InvalidParams));
  }
  if (req.DirectLinkAllowedLevel && *req.DirectLinkAllowedLevel != 0 && *req.DirectLinkAllowedLevel != 1) {
    zlog::Error("invalid direct link allowed level {}", *req.DirectLinkAllowedLevel);
    return std::unexpected(Error(zelkerror::InvalidParams));
  }
  return {};
}

// Moves the metadata folder as the request asks, on `row`.
Status ApplyMetaDir(const MediaServerInfoReq& req, const std::map<std::int64_t, HardwareVolInfoResp>& vols,
                    storage::MediaServer& row) {
  // A positive volume index wins over MetaDir, which is then ignored; zero or a negative index
  // falls through to the path.
  if (req.MetaDirVolIndex > 0) {
    auto current = util::File::ExtractVolNumber(row.MetaDir);
    if (!current) return std::unexpected(Error(zelkerror::ServerMetaDirMissing));
    // Choosing the volume the folder is already on keeps the current folder, whatever its name,
    // and skips the volume check.
    if (*current == req.MetaDirVolIndex) return {};
    if (!VolumeUsable(vols, req.MetaDirVolIndex)) {
      zlog::Error("vol {} not exist or not available", req.MetaDirVolIndex);
      return std::unexpected(Error(zelkerror::InvalidParams));
    }
    // Index 3 gives "/vol3/zelk.media". The row takes the new folder only once it exists.
    const std::string dir = fmt::format("/vol{}/zelk.media", req.MetaDirVolIndex);
    if (auto s = util::CheckAndMkdir(dir); !s) {
      zlog::Error("check and make metadir error : {}", s.error().Text());
      return std::unexpected(Error(zelkerror::ServerMetaDirMissing));
    }
    row.MetaDir = dir;
    return {};
  }
  if (req.MetaDir.empty()) return {};
  const std::string dir = ParseMetaDirInput(req.MetaDir);
  // ParseMetaDirInput returns an empty string for a refused path; making that a failed Status lets
  // both failures share one log line and one answer.
  Status made = dir.empty() ? Status(Fail("not a full path")) : util::CheckAndMkdir(dir);
  if (!made) {
    zlog::Error("check and make metadir error : {}", made.error().Text());
    return std::unexpected(Error(zelkerror::ServerMetaDirMissing));
  }
  // The row is the caller's local copy, so the errors returned below drop this change before it is
  // saved.
  row.MetaDir = dir;
  auto vol = util::File::ExtractVolNumber(dir);
  if (!vol) return std::unexpected(Error(zelkerror::MediasrvCacheDirError));
  if (!VolumeUsable(vols, *vol)) return std::unexpected(Error(zelkerror::InvalidParams));
  // A folder given by path also moves the media service's configuration to that volume, which the
  // index branch above does not do. A positive MediasrvCacheVolIndex in the same request is
  // applied afterwards and so has the last word.
  if (!setting::SetConfigByVolIndex(*vol)) return std::unexpected(Error(zelkerror::MediasrvCacheDirError));
  return {};
}

Status ApplyDecoding(const MediaServerInfoReq& req) {
  auto gpu = mediasrv::GetGpuInfo();
  if (!gpu) {
    zlog::Error("get gpu info error");
    return std::unexpected(Error(zelkerror::MediasrvGpuError));
  }
  const bool wantGpu = req.GpuAcc == 1;
  // The media service is called only when something differs: with the GPU on at sequence 1, a
  // request for GpuAcc 1 and GpuPrefer 2 sends Sequence 2. Any GpuAcc other than 1 counts as off
  // and sends Sequence 0.
  if (wantGpu != gpu->Enable || req.GpuPrefer != gpu->SelectedSequence) {
    zlog::Info("set gpu acc : {}, req {}", gpu->Enable, req.GpuAcc);
    const std::int64_t rc =
        mediasrv::SetGpu({.Req = {}, .Reqid = {}, .Sequence = wantGpu ? req.GpuPrefer : 0, .Enable = wantGpu});
    if (rc != 0) {
      zlog::Error("set gpu acc error : {}", rc);
      return std::unexpected(Error(zelkerror::MediasrvGpuError));
    }
  }
  // CPU decoding is looked at only while the GPU is wanted, and 0 means leave it as it is. Of the
  // other values, 1 allows it and the rest forbid it.
  if (!wantGpu || req.CpuAllowDecoding == 0) return {};
  auto cpu = mediasrv::GetCpuInfo();
  if (!cpu) return std::unexpected(Error(zelkerror::MediasrvCpuError));
  const bool wantCpu = req.CpuAllowDecoding == 1;
  if (wantCpu != cpu->Cpu.AllowDecoding) {
    zlog::Info("set cpu allow decoding : {}, req {}", cpu->Cpu.AllowDecoding, req.CpuAllowDecoding);
    if (!mediasrv::SetCpu(wantCpu)) return std::unexpected(Error(zelkerror::MediasrvCpuError));
  }
  return {};
}

Status DoUpdateServer(const MediaServerInfoReq& req, std::mutex& updateMu) {
  // The lock spans reading, changing and saving the row; without it, two updates at once could
  // each save over the other's changes.
  std::lock_guard lock(updateMu);
  std::optional<storage::MediaServer> row = storage::GetMediaServer();
  if (!row) return std::unexpected(Error(zelkerror::Uninitialized));
  // Checked before anything changes, so that a refused request leaves the
  // media service as it was too.
  if (auto s = ValidDirectLinks(req); !s) return s;
  auto vols = VolumesByIndex();
  if (!vols) return std::unexpected(Error(zelkerror::ZelkRpcError));
  if (auto s = ApplyMetaDir(req, *vols, *row); !s) return s;
  // Zero or a negative index leaves the cache where it is.
  if (req.MediasrvCacheVolIndex > 0) {
    if (!VolumeUsable(*vols, req.MediasrvCacheVolIndex)) {
      zlog::Error("set cache dir to vol{} error, info: not exist or not available", req.MediasrvCacheVolIndex);
      return std::unexpected(Error(zelkerror::InvalidParams));
    }
    if (!setting::SetConfigByVolIndex(req.MediasrvCacheVolIndex)) {
      return std::unexpected(Error(zelkerror::MediasrvCacheDirError));
    }
  }
  if (auto s = ApplyDecoding(req); !s) return s;

  // Compared before the row takes the new value, as afterwards the two would always be equal.
  const bool monitorChanged = row->FileMonitor != req.FileMonitor;
  // These four are copied as they stand in the request, even when empty, while the direct link
  // fields below change only when given.
  row->Name = req.Name;
  row->Lan = req.Lan;
  row->Region = req.Region;
  row->FileMonitor = req.FileMonitor;
  if (req.DirectLinkEnable) row->DirectLinkEnable = *req.DirectLinkEnable;
  if (req.DirectLinkAllowedLevel) row->DirectLinkAllowedLevel = *req.DirectLinkAllowedLevel;
  if (auto s = manager::server::Update(row); !s) return s;
  // Dropped after the save: done earlier, a reader could cache the old state again before the new
  // row is stored.
  zelkcache::Delete(manager::kInitializedKey);
  // The monitor's folder list and the scrape are updated only when the switch really changed, so
  // renaming the server does not trigger them.
  if (monitorChanged) {
    service::UpdateMetaDirBlackList();
    service::UpdateScrap();
  }
  setting::RefreshDir();
  // The settings are already saved here, so a failure is logged and the update still succeeds.
  if (auto s = search::SetIndexDir(); !s) zlog::Error("update server set index dir error : {}", s.error().Text());
  // The task gets its own copies of name and guid, because the row ends with this call and the
  // task may run later.
  workerpool::WorkerPool().Submit([name = row->Name, guid = row->Guid] { RenameAnnouncement(name, guid); });
  zelk::server::SetName(row->Name);
  return {};
}

}  // namespace

model::Result UpdateServer(const MediaServerInfoReq& req, std::mutex& updateMu) {
  if (auto s = DoUpdateServer(req, updateMu); !s) {
    const Error& e = s.error();
    // Errors that carry a code of the application reach the client unchanged; the text of any
    // other goes to the log only, and the client sees InternalError.
    if (e.IsZelk() || e.IsBiz()) return model::NewZelkError(e.Code(), e.Text());
    zlog::Error("update server error : {}", e.Text());
    return SysFail(zelkerror::InternalError);
  }
  return model::Success(true);
}

void UpdateServerInfo(httpserver::Context& c, std::mutex& updateMu) {
  MediaServerInfoReq req;
  auto body = BodyJSON(c);
  if (!body || !body->is_object() || !jsonx::Decode(*body, req)) return SysAnswer(c, SysFail(zelkerror::InvalidParams));
  zlog::Debug("update server info : {}", jsonx::Preview(*body, 512));
  SysAnswer(c, UpdateServer(req, updateMu));
}

void GetServerInfo(httpserver::Context& c) {
  auto info = manager::server::Get();
  if (!info) return SysAnswer(c, model::NewZelkError(info.error().Code(), info.error().Text()));
  SysAnswer(c, model::Success(ServerInfoJson(*info)));
}

void GetAllVolsInfo(httpserver::Context& c) {
  auto vols = zelkrpc::ComZelkSysinfoApi().GetAllVolsInfo();
  if (!vols) {
    zlog::Error("get all vols info error : {}", vols.error().Text());
    return SysAnswer(c, SysFail(zelkerror::ZelkRpcError));
  }
  Json list = Json::array();
  // Volumes are listed whatever their state, so the state is sent along; an update accepts only
  // those in state 0.
  for (const auto& v : vols->Vols) {
    list.push_back(Json{{"index", v.Index},
                        {"sysname", v.Sysname},
                        {"state", v.State},
                        {"uuid", v.UUID},
                        {"size", v.Size},
                        {"used", v.Used},
                        {"voltype", v.Voltype}});
  }
  // The default index stays 0 when the default folder names no volume, and the list is still
  // answered. ApplyMetaDir does not take 0 for a chosen volume.
  std::int64_t defaultVol = 0;
  if (auto vol = util::File::ExtractVolNumber(Settings().defaultMetaDir); vol) {
    defaultVol = *vol;
  } else {
    zlog::Error("get default vol index error : {}", vol.error().Text());
  }
  SysAnswer(c,
            model::Success(Json{{"vols", std::move(list)}, {"total", vols->Count}, {"default_vol_index", defaultVol}}));
}

void GetGpuList(httpserver::Context& c) {
  Json list = Json::array();
  // A failed query gives an empty list with success, unlike ApplyDecoding, which reports the same
  // failure as an error.
  if (auto gpu = mediasrv::GetGpuInfo()) {
    for (const auto& g : gpu->Gpu) list.push_back(Json{{"sequence", g.Sequence}, {"model", g.Model}});
  }
  SysAnswer(c, model::Success(std::move(list)));
}

void GetAppAuthorizedDir(httpserver::Context& c) {
  // Only the exact value "1" turns the flag off; a missing parameter or any other text leaves it
  // on.
  auto dirs = file::GetAppAuthorizedDir(c.Query("without_cache") != "1");
  if (!dirs) return SysAnswer(c, model::NewZelkError(dirs.error().Code(), dirs.error().Text()));
  Json list = Json::array();
  for (const auto& d : *dirs) {
    list.push_back(Json{{"path", d.Path},
                        {"storageType", d.StorageType},
                        {"uname", d.Uname},
                        {"address", d.Address},
                        {"comment", d.Comment}});
  }
  SysAnswer(c, model::Success(Json{{"isHyOS", true}, {"authDirList", std::move(list)}}));
}

void GetFileList(httpserver::Context& c) {
  auto body = BodyJSON(c);
  storage_pool::PoolFileListReq req;
  if (body && body->is_object()) {
    // A missing or non-string field is left empty instead of refusing the body; an empty path is
    // then turned down below.
    if (const auto* p = jsonx::FindCi(*body, "path"); p && p->is_string()) req.Path = p->get<std::string>();
    if (const auto* z = jsonx::FindCi(*body, "zelk_id"); z && z->is_string()) req.ZelkId = z->get<std::string>();
  }
  // An empty path is refused without asking the file check. A check that fails and a path that is
  // not readable for the platform's uid both end in PermissionError, before anything is listed.
  auto readable = req.Path.empty() ? Expected<bool>(false) : file::CheckPathRead(config::Platform().Uid, req.Path);
  if (!readable || !*readable) return SysAnswer(c, SysFail(zelkerror::PermissionError));
  Json list = Json::array();
  for (const auto& f : storage_pool::Manager().GetFileList(req)) list.push_back(f.ToJson());
  SysAnswer(c, model::Success(std::move(list)));
}

void GetOauthStatus(httpserver::Context& c) {
  // Any non-empty Zelk-Host header is enough; its content is not looked at.
  SysAnswer(c, model::Success(Json{{"canUse", !c.Header("Zelk-Host").empty()}}));
}

}  // namespace zelk::handler
