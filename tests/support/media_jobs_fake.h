// Test helper: recording stand-ins for the poster-frame and remote-subtitle
// services the item builders call. Install() binds both (over the service
// layer's, if one is bound) until the object goes. Header-only; thread-safe, since
// builders call them from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/service/model/media_jobs.h"
#include "internal/storage/item.h"
#include "internal/storage/stream.h"

namespace zelk::testing {

class FakeMediaJobs {
 public:
  struct ThumbCall {
    std::string ItemGuid;
    std::string File;                // Dir + "/" + Filename
    std::int64_t VideoDuration = 0;  // of the last video stream given, 0 when none
  };
  struct SubtitleCall {
    std::string Kind;  // "check" or "rescrap"
    std::string Guid;  // the media guid ("check") or the item guid ("rescrap")
    std::int64_t AutoScrapSubtitle = 0;
    std::string Lan;
    std::size_t SubtitleStreams = 0;  // subtitle streams in the list given
  };

  FakeMediaJobs()
      : log_(std::make_shared<Log>()),
        thumbs_(std::make_shared<Thumbs>(log_)),
        subtitles_(std::make_shared<Subtitles>(log_)),
        jobs_{.thumbs = thumbs_, .subtitles = subtitles_} {}
  ~FakeMediaJobs() = default;
  FakeMediaJobs(const FakeMediaJobs&) = delete;
  FakeMediaJobs& operator=(const FakeMediaJobs&) = delete;

  void Install() { binding_.emplace(model::BindMediaJobs(jobs_)); }

  std::vector<ThumbCall> ThumbCalls() const {
    std::lock_guard lock(log_->mu);
    return log_->thumbCalls;
  }
  std::vector<SubtitleCall> SubtitleCalls() const {
    std::lock_guard lock(log_->mu);
    return log_->subtitleCalls;
  }

 private:
  // Shared with the installed services, which a builder still running may
  // hold after this object is gone.
  struct Log {
    std::mutex mu;
    // Guarded by mu.
    std::vector<ThumbCall> thumbCalls;
    std::vector<SubtitleCall> subtitleCalls;
  };

  static std::size_t CountSubtitles(const std::vector<storage::MediaStream>& streams) {
    std::size_t n = 0;
    for (const auto& s : streams) n += s.CodecType == "subtitle" ? 1 : 0;
    return n;
  }

  class Thumbs final : public model::VideoThumbs {
   public:
    explicit Thumbs(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void GenerateVideoThumb(const storage::Item& item, const model::ItemScrapParams& params) override {
      ThumbCall call{item.Guid, params.Dir + "/" + params.Filename, 0};
      if (params.StreamList != nullptr) {
        for (const auto& s : *params.StreamList) {
          if (s.CodecType == "video") call.VideoDuration = s.Duration;
        }
      }
      std::lock_guard lock(log_->mu);
      log_->thumbCalls.push_back(std::move(call));
    }

   private:
    std::shared_ptr<Log> log_;
  };

  class Subtitles final : public model::RemoteSubtitles {
   public:
    explicit Subtitles(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void CheckRemoteSubtitle(const std::string& mediaGuid, const std::vector<storage::MediaStream>& streams,
                             std::int64_t autoScrapSubtitle, const std::string& subtitleLan) override {
      Record({"check", mediaGuid, autoScrapSubtitle, subtitleLan, CountSubtitles(streams)});
    }
    void RescrapItemSubtitle(const storage::Item& item, const std::vector<storage::MediaStream>& streams,
                             const std::string& subtitleLan) override {
      Record({"rescrap", item.Guid, 0, subtitleLan, CountSubtitles(streams)});
    }

   private:
    void Record(SubtitleCall call) {
      std::lock_guard lock(log_->mu);
      log_->subtitleCalls.push_back(std::move(call));
    }
    std::shared_ptr<Log> log_;
  };

  std::shared_ptr<Log> log_;
  std::shared_ptr<Thumbs> thumbs_;
  std::shared_ptr<Subtitles> subtitles_;
  model::MediaJobs jobs_;
  std::optional<model::MediaJobsBinding> binding_;
};

}  // namespace zelk::testing
