// The stream prober: a media file's video, audio and subtitle streams, its
// container and quality list come from the media service ("media.query"),
// never from reading the container here.
//
// Probe requests go through one process-wide queue: at most 3000 wait,
// ordered by priority (play paths 40 before scan requests 20), and at most 15
// probes run at once. A request whose path and priority are already pending
// (queued or running) is refused without error, so a burst of identical
// requests costs one probe.
//
// A probe takes the item's named lock for its whole run, probes the file (a
// cloud-drive file through its direct link when one can be had, then the
// local path), merges the answer with the stored rows and starts the follow-up
// work: stream tags, subtitles beside the file, a poster frame.
//
// Thread-safe; the process has one, owned by the service layer (stopped with
// it, waiting for the probes under way) and reached through Bound().
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/syncx/bound.h"
#include "infra/textx/packed.h"
#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/play_records.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"

namespace zelk::stream {

// The builder's log entry (module "streamBuilder").
zlog::Entry StreamLog();

using Outcome = std::optional<zelkerror::ZelkError>;  // none: success

inline constexpr std::size_t kQueueCapacity = 3000;
inline constexpr std::size_t kWindow = 15;
inline constexpr std::int64_t kScanPriority = 20;
inline constexpr std::int64_t kPlayPriority = 40;
// Direct-link reads of cloud-drive files, in MiB.
inline constexpr std::int64_t kDirectLinkRangeSize = 20;

// ext1 of a stream row.
inline constexpr std::int64_t kExtPlaceholder = -1;
inline constexpr std::int64_t kExtBroken = -2;
inline constexpr std::int64_t kExtSubtitleFile = 1;

struct QueryTaskReq {
  storage::ItemMedia ItemMedia{};
  bool AutoScrapSubtitle = false;
  std::string Lan{};
  std::int64_t Priority = kScanPriority;
  int TryTime = 0;
  // Set by SubmitAndWait only; receives the probe's outcome once.
  std::shared_ptr<std::promise<Outcome>> QueryRes{};
};

// "path|priority": requests with one key are one probe.
std::string RequestKey(const QueryTaskReq& req);

class Builder {
 public:
  using Probe = std::function<Outcome(QueryTaskReq& req)>;
  struct Options {
    std::size_t capacity = kQueueCapacity;
    std::size_t window = kWindow;
    std::chrono::milliseconds idlePoll{100};
    std::chrono::milliseconds taskFullPoll{1000};  // SubmitTask waiting for room
    std::chrono::milliseconds waitFullPoll{300};   // SubmitAndWait waiting for room
  };
  // Starts the dispatcher. `probe` runs on the process worker pool.
  Builder(Probe probe, Options options);
  // Stops the dispatcher and waits for the probes under way; queued requests
  // are dropped.
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Queues the request and returns; waits while the queue is full. No error
  // for a request refused as a duplicate.
  Status SubmitTask(QueryTaskReq req);
  // Queues the request and waits for its outcome, at most `timeout` when
  // given (-70 then; the probe goes on). None at once when an identical
  // request is pending; -4 when it could not be queued.
  Outcome SubmitAndWait(QueryTaskReq req, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  std::size_t Queued() const;
  std::size_t Running() const;
  bool Pending(const std::string& key) const;

 private:
  // A queued request: its texts in one allocation (a scan queues thousands),
  // made whole again when its probe starts.
  class QueuedRequest {
   public:
    explicit QueuedRequest(QueryTaskReq req);
    QueryTaskReq Take() &&;

   private:
    // The media row's ten texts, then Lan.
    textx::PackedTexts<11> texts_;
    // The media row's ten numbers, then Priority and TryTime.
    std::array<std::int64_t, 12> numbers_{};
    bool autoScrapSubtitle_ = false;
    std::shared_ptr<std::promise<Outcome>> result_;
  };
  struct Entry {
    std::int64_t priority;
    std::uint64_t seq;
    QueuedRequest req;
  };
  bool TryAddPending(const std::string& key);
  void RemovePending(const std::string& key);
  // Waits (polling) until there is room, then enqueues.
  Status Enqueue(QueryTaskReq req, std::chrono::milliseconds poll);
  void Dispatch(std::stop_token stop);
  void RunProbe(const std::shared_ptr<QueryTaskReq>& req);

  const Probe probe_;
  const Options options_;

  mutable std::mutex mu_;
  std::vector<Entry> heap_;        // guarded by mu_
  std::uint64_t seq_ = 0;          // guarded by mu_
  std::size_t running_ = 0;        // guarded by mu_: window tokens out
  std::set<std::string> pending_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::condition_variable_any changed_;

  std::mutex submitGate_;  // one SubmitTask at a time
  std::jthread dispatcher_;
};

// The builder that the owner of the service layer bound (probing with Do);
// null when none is.
Builder* Bound();

// Makes `builder` the one Bound() answers for the binding's lifetime; the
// owner keeps the binding beside the builder and drops it first. Nests
// (syncx::Bound).
using Binding = syncx::Bound<Builder>::Binding;
[[nodiscard]] Binding Bind(Builder& builder);

// ---- the probe ---------------------------------------------------------------------

// Probes one media file and stores the result (see the file comment).
// -6 item missing, -5005 disc folder on a cloud drive, -3600 both attempts
// failed (the video rows are then marked ext1 -2).
Outcome Do(QueryTaskReq& req);

struct ScrapResult {
  std::vector<storage::MediaStream> Streams{};
  std::vector<storage::MediaProperty> Properties{};
  std::int64_t ErrNo = 0;
};
// One "media.query" of `file` (a path or a direct-link URL), converted to rows.
ScrapResult ScrapStream(const storage::ItemMedia& media, const std::string& file,
                        const std::optional<mediasrv::DirectLinkInfo>& link);
// The conversion alone. An answer without stream information gives no rows.
ScrapResult RowsFromAnswer(const std::string& mediaGuid, const mediasrv::ZelkStreamResult& answer);

std::string ResolutionType(std::int64_t width, std::int64_t progressive);
std::string AudioType(const std::string& codecName);
std::string ColorRangeType(const std::string& dynamicRange);
// "video_<index>" for video rows, "<type>_<index>_<codec>" for the others.
std::string GenStreamKey(const storage::MediaStream& row);
// The probed rows to store: a row whose key matches a stored row takes its
// guid, except a probed subtitle whose stored row is a subtitle file (ext1 1),
// which is dropped for it. `stored` is newest first.
std::vector<storage::MediaStream> MergeWithStored(std::vector<storage::MediaStream> probed,
                                                  const std::vector<storage::MediaStream>& stored);

}  // namespace zelk::stream
