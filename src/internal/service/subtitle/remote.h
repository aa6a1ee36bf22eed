// Subtitles fetched from the subtitle service and stored as external
// subtitle streams: the best match for a media file that has none, and,
// once a user picks a subtitle of an episode, the most similar subtitle for
// the other episodes of its season.
//
// Requests queue up (5000 remote, 50 similar) and are served by one listener
// per queue; at most `subtitle_scrap_concurrent` fetches (15 by default) run
// at once, remote and similar together. A fetch that fails is logged and
// never retried; it never ends its listener.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/pkg/cloudsubtitle/cloudsubtitle.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"

namespace zelk::subtitle {

inline constexpr std::size_t kRemoteQueueSize = 5000;
inline constexpr std::size_t kSimilarQueueSize = 50;
inline constexpr std::int64_t kDefaultScrapConcurrent = 15;

struct SubtitleRemoteScrapMsg {
  storage::ItemMedia Media;
  storage::Item Item;
  std::string Language;  // passed to the service as given
};

struct SimilarSubtitleScrapMsg {
  storage::Item Item;             // the episode whose subtitle the user chose
  storage::ItemMedia Media;       // its media file
  storage::MediaStream Subtitle;  // the chosen subtitle
  std::string UserGuid;
};

// The stored row of a service subtitle for the media, its file written under
// the subtitle folder when missing. A row already stored for the media and
// the service's id is reused (never a second row), and an existing file is
// left as it is. An empty download gives no row and no error; a failed one
// its error.
Expected<std::optional<storage::MediaStream>> DownloadAndStorageSubtitle(const cloudsubtitle::SubtitleItem& item,
                                                                         const std::string& fileName,
                                                                         const std::string& codec,
                                                                         const std::string& mediaGuid);

// The candidate most like the chosen subtitle, and the name of its file:
// same source and a similar file name first, then same source and uploader,
// same source and release, same source, then any candidate with a file.
std::optional<std::pair<cloudsubtitle::SubtitleItem, std::string>> GetSimilarSubtitle(
    const storage::MediaStream& chosen, const std::vector<cloudsubtitle::SubtitleItem>& candidates);

// One fetch each, on the calling thread.
void ReqRemoteSubtitle(const SubtitleRemoteScrapMsg& msg);
void ReqSimilarSubtitle(const SimilarSubtitleScrapMsg& msg);

// The two queues, their listeners and the permits. The destructor closes the
// queues (later sends are refused), drops what is still queued, and waits for
// the listeners and the running fetches.
class Fetcher final : public model::RemoteSubtitles {
 public:
  explicit Fetcher(std::int64_t concurrent);
  ~Fetcher() override;
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Queue a remote fetch; wait while the queue is full. False once closed.
  bool ScrapRemoteSubtitle(const storage::Item& item, const storage::ItemMedia& media, const std::string& language);
  // Queue a similar fetch; wait while the queue is full. False once closed.
  bool ScrapSimilarSubtitle(SimilarSubtitleScrapMsg msg);

  // Queues a remote fetch when the setting is above 0, the language is set
  // and `streams` holds no subtitle stream.
  void CheckRemoteSubtitle(const std::string& mediaGuid, const std::vector<storage::MediaStream>& streams,
                           std::int64_t autoScrapSubtitle, const std::string& subtitleLan) override;
  // Queues a remote fetch for each media file of the item that `streams`
  // gives no subtitle stream, as after a build.
  void RescrapItemSubtitle(const storage::Item& item, const std::vector<storage::MediaStream>& streams,
                           const std::string& subtitleLan) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process's fetcher and the extraction monitor (local.h), as the process
// keeps them: built with the configured concurrency (the item builders reach
// the fetcher through the service layer's media jobs, the handlers through
// ProcessFetcher) and bound for their lifetime. The destructor stops the
// monitor and then the fetcher, which waits for its running fetches unless
// someone still holds it.
class BoundFetcher {
 public:
  explicit BoundFetcher(std::int64_t concurrent, MonitorTiming monitorTiming = {});
  ~BoundFetcher();
  BoundFetcher(const BoundFetcher&) = delete;
  BoundFetcher& operator=(const BoundFetcher&) = delete;

  std::shared_ptr<Fetcher> Get() const { return fetcher_; }

 private:
  std::shared_ptr<Fetcher> fetcher_;
  ExtractionMonitor monitor_;
  syncx::Bound<const BoundFetcher>::Binding binding_;
};

// The bound fetcher; null when none is bound.
std::shared_ptr<Fetcher> ProcessFetcher();

}  // namespace zelk::subtitle
