/*
 * Hands the item builders their poster-frame and subtitle services through one process-wide slot.
 * Each accessor looks in the slot at the time of the call and falls back to a stand-by that writes
 * a debug line and does nothing else, so callers can use the result without a null check.
 */
#include "internal/service/model/media_jobs.h"

#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::model {
namespace {

// Answers while no services are bound: builders must not fail because poster
// frames or subtitles are not available.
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

// Set and cleared by a MediaJobsBinding, never an owner.
syncx::Bound<MediaJobs> liveMediaJobs;

}  // namespace

std::shared_ptr<VideoThumbs> Thumbs() {
  const MediaJobs* jobs = liveMediaJobs.Get();
  // Each service is checked by itself: a binding that sets subtitles but no thumbs still gets the
  // stand-by here. The returned shared pointer keeps the service alive for the caller even if the
  // binding ends meanwhile.
  if (jobs != nullptr && jobs->thumbs) return jobs->thumbs;
  return std::make_shared<StandbyThumbs>();
}

std::shared_ptr<RemoteSubtitles> Subtitles() {
  const MediaJobs* jobs = liveMediaJobs.Get();
  if (jobs != nullptr && jobs->subtitles) return jobs->subtitles;
  return std::make_shared<StandbySubtitles>();
}

MediaJobsBinding BindMediaJobs(MediaJobs& jobs) {
  return MediaJobsBinding(liveMediaJobs, jobs);
}

}  // namespace zelk::model
