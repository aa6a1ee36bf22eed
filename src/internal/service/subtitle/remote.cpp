/*
 * Searches the subtitle service for a media file, downloads the chosen result and stores it as a
 * file plus a stream row. Requests enter through Fetcher, wait in one of two bounded queues and
 * are popped by that queue's listener thread, which hands the fetch to the shared worker pool.
 * Both kinds of fetch end in DownloadAndStorageSubtitle, which can also be called directly and so
 * guards its look-up and insert with a named lock. The fetches share one semaphore, which limits
 * how many run, and one wait group, which the destructor waits on once the listeners have ended.
 */
#include "internal/service/subtitle/remote.h"

#include <filesystem>
#include <semaphore>
#include <stop_token>
#include <thread>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/syncx/bounded_queue.h"
#include "infra/syncx/wait_group.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/zelklan/zelklan.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/play_record.h"
#include "internal/util/dirs.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::subtitle {
namespace {

// Fetches ask for WebVTT: every player the server serves reads it.
constexpr const char* kFetchCodec = "webvtt";

// An empty guid is answered without a query, so a walk up the parent links ends in none. Callers
// name the columns they go on to use.
std::optional<storage::Item> ReadItem(const std::string& guid, std::vector<std::string> columns) {
  if (guid.empty()) return std::nullopt;
  storage::SqlLimitReq limit{.Columns = std::move(columns)};
  return storage::GetItemColumns(guid, &limit);
}

// The series an episode belongs to: its parent, or the parent's parent when
// the parent is a season. None when a link or a record is missing.
std::optional<storage::Item> ShowOf(const std::string& parentGuid) {
  auto parent = ReadItem(parentGuid, {"title", "original_title", "parent_guid", "type"});
  if (!parent) return std::nullopt;
  // An episode may hang directly under its series, and then the parent is the answer. For e1 ->
  // season -> show the parent is a season, so the walk takes one more step and answers with the
  // show.
  if (parent->Type != itemtype::Season) return parent;
  if (parent->ParentGuid.empty()) return std::nullopt;
  return ReadItem(parent->ParentGuid, {"title", "original_title"});
}

bool HasFiles(const cloudsubtitle::SubtitleItem& c) {
  return !c.SubtitleFiles.empty();
}

// The row of a downloaded subtitle; its path is empty when the codec cannot
// be a file extension.
storage::MediaStream NewDownloadRow(const cloudsubtitle::SubtitleItem& item, const std::string& fileName,
                                    const std::string& codec, const std::string& mediaGuid) {
  // One clock reading serves both times, so a new row has equal create and update times.
  const std::int64_t now = clock::NowMillis();
  storage::MediaStream s;
  s.Guid = util::GenerateGuid();
  // The path is derived from the row's own new guid, so the guid must be set first.
  s.FilePath = GetFilePathAfterHash(s.Guid, codec);
  s.MediaGuid = mediaGuid;
  s.CodecName = codec;
  s.CodecType = "subtitle";
  // PixFmt holds the file extension, "vtt" for "webvtt", and falls back to the codec name when
  // there is no extension for it.
  const std::string ext = SubtitleCodecExt(codec);
  s.PixFmt = ext.empty() ? codec : ext;
  s.Index = 0;
  s.IsExternal = 1;
  s.IsDefault = 0;
  s.Title = fileName;
  s.OriginFilename = fileName;
  s.ZelkId = item.ZelkId;
  // The service uses tags such as "en", while rows hold three-letter codes such as "eng";
  // ReqSimilarSubtitle converts back the other way before it searches.
  s.Language = zelklan::RFC1766ToISO6392(item.Language);
  s.Source = item.Source;
  s.SourceId = item.SourceId;
  s.Uploader = item.Uploader;
  s.Release = item.Release;
  s.Status = 1;
  s.Ext1 = 1;
  s.CreateTime = now;
  s.UpdateTime = now;
  return s;
}

}  // namespace

Expected<std::optional<storage::MediaStream>> DownloadAndStorageSubtitle(const cloudsubtitle::SubtitleItem& item,
                                                                         const std::string& fileName,
                                                                         const std::string& codec,
                                                                         const std::string& mediaGuid) {
  // The download runs before the lock is taken, so a slow transfer holds up no other caller. The
  // price is that two callers at once may both download, and the later one's data goes unused when
  // the file is already there.
  auto data = cloudsubtitle::DownloadSubtitle(item.ZelkId, codec);
  if (!data) {
    zlog::Error("download subtitle error : {}", data.error().Text());
    return std::unexpected(data.error());
  }
  zlog::Debug("begin dowload and storage subtitle : {}, {} {} {} {}", item.ZelkId, item.ZelkId, fileName, codec,
              mediaGuid);
  if (data->empty()) return std::optional<storage::MediaStream>();

  // The look-up and the insert go together, so that two downloads of one
  // subtitle at once (a fetch and a user's download) store one row.
  auto lock = keylock::LockNamed("subtitle-download-" + mediaGuid + "-" + item.ZelkId);
  auto row = storage::GetMediaStreamByMediaGuidAndZelkId(mediaGuid, item.ZelkId);
  const bool stored = row.has_value();
  if (!stored) row = NewDownloadRow(item, fileName, codec, mediaGuid);
  // Only a new row is refused for an empty path, before anything is written. A stored row without
  // a path skips the file step below and is returned as it is.
  if (!stored && row->FilePath.empty()) return Fail(fmt::format("subtitle format {} not support", codec));
  std::error_code ec;
  // With an error code exists() does not throw; a failed check reads as "missing" and leads to a
  // write attempt, whose own error is then reported.
  if (!row->FilePath.empty() && !std::filesystem::exists(row->FilePath, ec)) {
    // The file goes first, so that a row never names a missing file: a
    // failed write stores no row and is answered (a stored row keeps its
    // missing file until the next download writes it again).
    if (auto r = util::WriteFile(row->FilePath, *data); !r) {
      zlog::Error("write subtitle file {} error : {}", row->FilePath, r.error().Text());
      return std::unexpected(r.error());
    }
  }
  // A reused row is not updated: after a download as "a.srt", a second one as "b.srt" returns the
  // row still titled "a.srt".
  if (!stored) {
    if (auto r = storage::CreateStreams({*row}); !r) return std::unexpected(r.error());
  }
  return row;
}

std::optional<std::pair<cloudsubtitle::SubtitleItem, std::string>> GetSimilarSubtitle(
    const storage::MediaStream& chosen, const std::vector<cloudsubtitle::SubtitleItem>& candidates) {
  using Answer = std::pair<cloudsubtitle::SubtitleItem, std::string>;
  const auto sameSource = [&](const cloudsubtitle::SubtitleItem& c) { return c.Source == chosen.Source; };
  // This pass stands apart from the table below because it can answer with any file of a
  // candidate, not just the first. For a chosen "Show.S01E01.en.srt", a candidate with "x.srt" and
  // "show.s01e02.EN.srt" gives the second file.
  for (const auto& c : candidates) {
    if (!sameSource(c)) continue;
    for (const auto& f : c.SubtitleFiles)
      if (util::IsSimilarSubtitleFilename(f.FileName, chosen.OriginFilename)) return Answer{c, f.FileName};
  }
  using Test = bool (*)(const storage::MediaStream&, const cloudsubtitle::SubtitleItem&);
  // Strictest test first. The lambdas capture nothing, which lets them convert to plain function
  // pointers, so the chosen stream is passed in as an argument.
  const Test passes[] = {
      [](const storage::MediaStream& s, const cloudsubtitle::SubtitleItem& c) {
        return c.Source == s.Source && c.Uploader == s.Uploader;
      },
      [](const storage::MediaStream& s, const cloudsubtitle::SubtitleItem& c) {
        return c.Source == s.Source && c.Release == s.Release;
      },
      [](const storage::MediaStream& s, const cloudsubtitle::SubtitleItem& c) { return c.Source == s.Source; },
      [](const storage::MediaStream&, const cloudsubtitle::SubtitleItem&) { return true; },
  };
  // Passes are the outer loop, so a better match later in the list beats a weaker one earlier:
  // with d (same source) before c (same source and release), c is the answer. Within one pass the
  // list order decides. HasFiles must be tested before front() is called.
  for (const Test pass : passes) {
    for (const auto& c : candidates)
      if (HasFiles(c) && pass(chosen, c)) return Answer{c, c.SubtitleFiles.front().FileName};
  }
  return std::nullopt;
}

void ReqRemoteSubtitle(const SubtitleRemoteScrapMsg& msg) {
  // The message may have waited in the queue for a while, so the item is looked up again; if it
  // was removed meanwhile, the service is not asked.
  if (!ReadItem(msg.Item.Guid, {"guid"})) {
    zlog::Debug("item {} is not exist, cancel req remote subtitle", msg.Item.Guid);
    return;
  }
  cloudsubtitle::SubtitleSearchReq req{.FileHash = msg.Media.FileHash,
                                       .TmdbId = msg.Item.TmdbId,
                                       .ImdbId = msg.Item.ImdbId,
                                       .Query = msg.Item.Title,
                                       .Language = msg.Language};
  if (msg.Item.Type == itemtype::Episode) {
    req.SeasonNumber = msg.Item.SeasonNumber;
    req.EpisodeNumber = msg.Item.EpisodeNumber;
    // The service knows episodes by their series' title, as the similar
    // fetch asks; the episode's own title is only a fall-back.
    if (auto show = ShowOf(msg.Item.ParentGuid); show && !show->Title.empty()) req.Query = show->Title;
  }
  const auto candidates = cloudsubtitle::MatchSubtitle(req);
  // Only the first candidate counts. When it has no files the fetch ends, even if later candidates
  // have some.
  if (candidates.empty() || !HasFiles(candidates.front())) return;
  const auto& first = candidates.front();
  (void)DownloadAndStorageSubtitle(first, first.SubtitleFiles.front().FileName, kFetchCodec, msg.Media.Guid);
}

void ReqSimilarSubtitle(const SimilarSubtitleScrapMsg& msg) {
  // The search below reads the ids and numbers from these rows, so a field it starts to use must
  // be added to this column list.
  const auto episodes = storage::GetItemListByParentAndType(
      msg.Item.ParentGuid, itemtype::Episode,
      {.Columns = {"guid", "parent_guid", "season_number", "episode_number", "imdb_id", "tmdb_id", "title",
                   "original_title", "release_date"}});
  const std::string language = zelklan::ISO6392ToRFC1766(msg.Subtitle.Language);
  zlog::Debug("similar subtitle episodes count : {}, language {}", episodes.size(), language);
  const auto show = ShowOf(msg.Item.ParentGuid);
  if (!show) return;
  // The title is used when the item's language begins with the subtitle's tag. For the tag
  // "en-US", an item in "en-US" asks by the title and one in "fr" by the original title.
  const std::string query = msg.Item.Lan.starts_with(language) ? show->Title : show->OriginalTitle;
  const std::string chosenDir = util::GetFileDirAndName(msg.Media.Path).first;

  for (const auto& e : episodes) {
    if (e.Guid == msg.Item.Guid) continue;
    zlog::Debug("begin scrap similar subtitle : {}", e.Guid);
    // Watched state is per user: only the plays of the user who chose the subtitle matter here.
    if (auto play = storage::GetStoredUserPlay(msg.UserGuid, e.Guid); play && play->Watched == 1) {
      zlog::Debug("item {} already watched, do not download similar subtitle", msg.Item.Guid);
      continue;
    }
    const auto medias = storage::GetItemMediasByItemGuid(e.Guid);
    std::optional<storage::ItemMedia> media;
    if (medias.empty()) {
      zlog::Debug("scrap similar episode {} no media, do not download similar subtitle", e.Guid);
      continue;
    }
    // A single media file is taken wherever it lies. Among several, only one in the chosen file's
    // folder will do: with the choice in /lib/hl and files in /other and /else, media stays empty
    // and the episode is skipped.
    if (medias.size() == 1) {
      media = medias.front();
    } else {
      for (const auto& m : medias) {
        if (util::GetFileDirAndName(m.Path).first == chosenDir) {
          zlog::Debug("similar find out media and break");
          media = m;
          break;
        }
      }
    }
    zlog::Debug("begin search similar episode subtitle {}", e.Guid);
    if (!media) continue;
    zlog::Debug("episode {} media not null, begin scrap similar subtitle", e.Guid);
    zlog::Info("begin scrap similar subtitle {} {} {}", e.Guid, query, language);
    // Episodes are searched one after another on the calling thread, so a whole season uses a
    // single permit of the Fetcher.
    const auto candidates = cloudsubtitle::MatchSubtitle({.FileHash = media->FileHash,
                                                          .TmdbId = e.TmdbId,
                                                          .ImdbId = e.ImdbId,
                                                          .SeasonNumber = e.SeasonNumber,
                                                          .EpisodeNumber = e.EpisodeNumber,
                                                          .Query = query,
                                                          .Language = language});
    if (auto pick = GetSimilarSubtitle(msg.Subtitle, candidates); pick && !pick->second.empty()) {
      zlog::Debug("begin do download episode {} similar subtitle", e.Guid);
      (void)DownloadAndStorageSubtitle(pick->first, pick->second, kFetchCodec, media->Guid);
    }
  }
}

// The state shared by the listeners and the pool tasks, which reach it through plain pointers. It
// must therefore outlive them, which ~Fetcher ensures by joining and waiting.
struct Fetcher::Impl {
  explicit Impl(std::int64_t concurrent)
      : permits(static_cast<std::ptrdiff_t>(concurrent > 0 ? concurrent : kDefaultScrapConcurrent)) {}

  syncx::BoundedQueue<SubtitleRemoteScrapMsg> remote{kRemoteQueueSize};
  syncx::BoundedQueue<SimilarSubtitleScrapMsg> similar{kSimilarQueueSize};
  std::counting_semaphore<> permits;
  syncx::WaitGroup tasks;  // fetches handed to the worker pool and not yet ended
  std::jthread remoteListener;
  std::jthread similarListener;

  // Runs `fetch` on the worker pool; the permit is already held and is
  // given back when the fetch ends, however it ends.
  void StartHeld(std::string name, std::function<void()> fetch) {
    // Counted before the submit; otherwise the task could call Done before its Add.
    tasks.Add();
    const bool submitted = workerpool::WorkerPool().Submit([this, name, fetch = std::move(fetch)] {
      workerpool::RunGuarded(name, fetch);
      permits.release();
      // Done comes last: after it the destructor may stop waiting and Impl may be destroyed, so
      // the permit has to be given back first.
      tasks.Done();
    });
    // A refused task never runs, so its permit and its count are given back here; otherwise the
    // destructor would wait forever.
    if (!submitted) {
      permits.release();
      tasks.Done();
    }
  }
};

Fetcher::Fetcher(std::int64_t concurrent) : impl_(std::make_shared<Impl>(concurrent)) {
  Impl* impl = impl_.get();
  // A failing message is logged and the listener goes on, so its queue
  // never fills for good.
  impl->remoteListener = std::jthread([impl](std::stop_token stop) {
    while (auto msg = impl->remote.Pop(stop)) {
      if (stop.stop_requested()) break;
      // The permit is taken on the listener thread, so a remote fetch that must wait occupies no
      // pool task. With two permits in use, the third message waits here and the rest stay in the
      // queue.
      impl->permits.acquire();
      impl->StartHeld("subtitle", [m = std::move(*msg)] { ReqRemoteSubtitle(m); });
    }
  });
  impl->similarListener = std::jthread([impl](std::stop_token stop) {
    while (auto msg = impl->similar.Pop(stop)) {
      if (stop.stop_requested()) break;
      impl->tasks.Add();
      const bool submitted = workerpool::WorkerPool().Submit([impl, m = std::move(*msg)] {
        // Here the task itself waits for the permit, so the similar listener can go on to its next
        // message. The permit is then held for all episodes of the message.
        impl->permits.acquire();
        workerpool::RunGuarded("similar subtitle", [&] { ReqSimilarSubtitle(m); });
        impl->permits.release();
        impl->tasks.Done();
      });
      // No permit is held yet at this point, so only the count is undone.
      if (!submitted) impl->tasks.Done();
    }
  });
}

Fetcher::~Fetcher() {
  // Stop is requested before the queues close, so a listener that still pops a message sees the
  // request and drops it.
  impl_->remoteListener.request_stop();
  impl_->similarListener.request_stop();
  impl_->remote.Close();
  impl_->similar.Close();
  impl_->remoteListener.join();
  impl_->similarListener.join();
  // Waiting comes after the joins because only the listeners add tasks; once they have ended the
  // count can only fall. A listener caught waiting for a permit still starts that one fetch, and
  // it is waited for here too.
  impl_->tasks.Wait();
}

bool Fetcher::ScrapRemoteSubtitle(const storage::Item& item, const storage::ItemMedia& media,
                                  const std::string& language) {
  zlog::Info("scrap remote subtitle {}", media.Guid);
  return impl_->remote.Push({.Media = media, .Item = item, .Language = language});
}

bool Fetcher::ScrapSimilarSubtitle(SimilarSubtitleScrapMsg msg) {
  return impl_->similar.Push(std::move(msg));
}

void Fetcher::CheckRemoteSubtitle(const std::string& mediaGuid, const std::vector<storage::MediaStream>& streams,
                                  std::int64_t autoScrapSubtitle, const std::string& subtitleLan) {
  const auto media = storage::GetItemMediaByGuid(mediaGuid);
  if (!media) return;
  // The queued message carries this partial item, and ReqRemoteSubtitle works from it, so each
  // field used there must be among these columns.
  const auto item = ReadItem(media->ItemGuid, {"guid", "parent_guid", "imdb_id", "tmdb_id", "title", "type",
                                               "episode_number", "season_number"});
  if (!item) return;
  const auto count = std::ranges::count_if(streams, [](const auto& s) { return s.CodecType == "subtitle"; });
  zlog::Debug("subtitle extra list count: {}", count);
  if (autoScrapSubtitle > 0 && count == 0 && !subtitleLan.empty()) {
    zlog::Debug("begin scrap remote subtitle: {}, {} {}", item->Guid, mediaGuid, subtitleLan);
    ScrapRemoteSubtitle(*item, *media, subtitleLan);
  }
}

void Fetcher::RescrapItemSubtitle(const storage::Item& item, const std::vector<storage::MediaStream>& streams,
                                  const std::string& subtitleLan) {
  for (const auto& media : storage::GetItemMediasByItemGuid(item.Guid)) {
    // The streams may belong to several media files, so they are matched by media guid: if only
    // m6a of m6a and m6b has a subtitle, just m6b is queued. Neither the library setting nor the
    // language is checked here; that is left to the caller.
    const bool hasSubtitle = std::ranges::any_of(
        streams, [&](const auto& s) { return s.CodecType == "subtitle" && s.MediaGuid == media.Guid; });
    if (!hasSubtitle) ScrapRemoteSubtitle(item, media, subtitleLan);
  }
}

namespace {
syncx::Bound<const BoundFetcher> boundFetcher;
}  // namespace

// Members are built in declaration order, so the binding comes last and publishes an object whose
// fetcher and monitor already exist. Destruction runs in reverse and withdraws the binding first.
BoundFetcher::BoundFetcher(std::int64_t concurrent, MonitorTiming monitorTiming)
    : fetcher_(std::make_shared<Fetcher>(concurrent)), monitor_(monitorTiming), binding_(boundFetcher, *this) {}

BoundFetcher::~BoundFetcher() = default;

// The caller gets shared ownership, so the fetcher can outlive the BoundFetcher while it is in
// use. Callers must check for null.
std::shared_ptr<Fetcher> ProcessFetcher() {
  const BoundFetcher* bound = boundFetcher.Get();
  return bound != nullptr ? bound->Get() : nullptr;
}

}  // namespace zelk::subtitle
