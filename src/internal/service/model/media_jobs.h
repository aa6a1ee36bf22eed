// The two services the item builders hand work to once a file is catalogued:
// poster frames cut out of a video by the media service, and subtitles
// fetched from the subtitle service. The builders call them through these
// interfaces so that they build and test without either service; start-up
// installs the real ones. Until then (and in tests that do not care) a
// stand-by that only logs the skipped request is in place.
//
// Thread safety: implementations are called from many builders at once.
// Install* may run at any time; a call already under way keeps the service
// it started with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// The installed services; never null. A null argument puts the stand-by back.
std::shared_ptr<VideoThumbs> Thumbs();
std::shared_ptr<RemoteSubtitles> Subtitles();
void InstallVideoThumbs(std::shared_ptr<VideoThumbs> thumbs);
void InstallRemoteSubtitles(std::shared_ptr<RemoteSubtitles> subtitles);

}  // namespace zelk::model
