// The two services the item builders hand work to once a file is catalogued:
// poster frames cut out of a video by the media service, and subtitles
// fetched from the subtitle service. The builders call them through these
// interfaces so that they build and test without either service; the owner
// of the service layer hands the real ones in and binds them
// (MediaJobsBinding). Without a binding (and in tests that do not care) a
// stand-by that only logs the skipped request answers.
//
// Thread safety: implementations are called from many builders at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/syncx/bound.h"
#include "internal/service/model/item_scrap.h"

namespace zelk::storage {
struct Item;
struct MediaStream;
}  // namespace zelk::storage

namespace zelk::model {

class VideoThumbs {
 public:
  virtual ~VideoThumbs() = default;
  // Asks for a poster frame of the file named by `params` (Dir and Filename),
  // at a second chosen from the last video stream of `params.StreamList`.
  // Does not touch the item's posters. A refused request is only logged.
  virtual void GenerateVideoThumb(const storage::Item& item, const ItemScrapParams& params) = 0;
};

class RemoteSubtitles {
 public:
  virtual ~RemoteSubtitles() = default;
  // After a build: queues a fetch for the media file when the library asks
  // for subtitles (autoScrapSubtitle above 0, a language set) and `streams`
  // holds no subtitle stream.
  virtual void CheckRemoteSubtitle(const std::string& mediaGuid, const std::vector<storage::MediaStream>& streams,
                                   std::int64_t autoScrapSubtitle, const std::string& subtitleLan) = 0;
  // After a re-identification: queues fetches for the item's media files in
  // the language given.
  virtual void RescrapItemSubtitle(const storage::Item& item, const std::vector<storage::MediaStream>& streams,
                                   const std::string& subtitleLan) = 0;
};

// The services of one owner; a null one is the stand-by.
struct MediaJobs {
  std::shared_ptr<VideoThumbs> thumbs{};
  std::shared_ptr<RemoteSubtitles> subtitles{};
};

// The bound services; never null (the stand-by when none is bound).
std::shared_ptr<VideoThumbs> Thumbs();
std::shared_ptr<RemoteSubtitles> Subtitles();

// Makes `jobs` the services Thumbs() and Subtitles() answer for the
// binding's lifetime; the owner keeps it beside them and drops it first.
// Nests (syncx::Bound): a test binds its fakes inside the layer's binding.
using MediaJobsBinding = syncx::Bound<MediaJobs>::Binding;
[[nodiscard]] MediaJobsBinding BindMediaJobs(MediaJobs& jobs);

}  // namespace zelk::model
