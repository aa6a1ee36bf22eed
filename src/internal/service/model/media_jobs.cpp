#include "internal/service/model/media_jobs.h"

#include <mutex>
#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::model {
namespace {

// In place until start-up installs the real services: builders must not fail
// because poster frames or subtitles are not available.
class StandbyThumbs final : public VideoThumbs {
 public:
  void GenerateVideoThumb(const storage::Item&, const ItemScrapParams& params) override {
    zlog::Debug("poster frame of {}/{} skipped: no frame service", params.Dir, params.Filename);
  }
};

class StandbySubtitles final : public RemoteSubtitles {
 public:
  void CheckRemoteSubtitle(const std::string& mediaGuid, const std::vector<storage::MediaStream>&, std::int64_t,
                           const std::string&) override {
    zlog::Debug("remote subtitle of media {} skipped: no subtitle service", mediaGuid);
  }
  void RescrapItemSubtitle(const storage::Item&, const std::vector<storage::MediaStream>&,
                           const std::string&) override {
    zlog::Debug("remote subtitle after re-identification skipped: no subtitle service");
  }
};

struct Installed {
  std::mutex mu;
  // Guarded by mu.
  std::shared_ptr<VideoThumbs> thumbs = std::make_shared<StandbyThumbs>();
  std::shared_ptr<RemoteSubtitles> subtitles = std::make_shared<StandbySubtitles>();
};

Installed& TheInstalled() {
  static Installed installed;
  return installed;
}

}  // namespace

std::shared_ptr<VideoThumbs> Thumbs() {
  auto& s = TheInstalled();
  std::lock_guard lock(s.mu);
  return s.thumbs;
}

std::shared_ptr<RemoteSubtitles> Subtitles() {
  auto& s = TheInstalled();
  std::lock_guard lock(s.mu);
  return s.subtitles;
}

void InstallVideoThumbs(std::shared_ptr<VideoThumbs> thumbs) {
  if (!thumbs) thumbs = std::make_shared<StandbyThumbs>();
  auto& s = TheInstalled();
  std::lock_guard lock(s.mu);
  s.thumbs = std::move(thumbs);
}

void InstallRemoteSubtitles(std::shared_ptr<RemoteSubtitles> subtitles) {
  if (!subtitles) subtitles = std::make_shared<StandbySubtitles>();
  auto& s = TheInstalled();
  std::lock_guard lock(s.mu);
  s.subtitles = std::move(subtitles);
}

}  // namespace zelk::model
